// peci temp: peci_read_temp with GetTemp.
#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <memory>

#include "command.h"

namespace tool {

namespace {

// PECI GetTemp as the simulated board defines it: client address, command
// 0x01, write length 1; the reply is a completion code and two data bytes,
// the temperature in 1/64 degree C, signed, low byte first.
constexpr uint8_t kPeciGetTemp = 0x01;
constexpr uint8_t kPeciGetTempWriteLength = 1;
constexpr uint8_t kPeciGetTempReplyLength = 3;

struct TempArgs {
    std::string client = "0x30";
};

void add_temp(CLI::App *peci, Choice &chosen) {
    auto *temp = peci->add_subcommand("temp", "Read a CPU's temperature with GetTemp (peci_read_temp)");
    auto a = std::make_shared<TempArgs>();
    temp->add_option("CLIENT", a->client, "PECI client address, 0x00 to 0xff (0x30 to 0x37: CPU 0 to 7)")->type_name("NUMBER")->capture_default_str();
    temp->callback([&chosen, a] {
        hw_request req{};
        req.peci_req0 = uint8_t(number(a->client, "CLIENT", 0xff));
        req.peci_req1 = kPeciGetTemp;
        req.peci_req2 = kPeciGetTempWriteLength;
        req.peci_reply_len = kPeciGetTempReplyLength;
        chosen.command = [req](Context &ctx) mutable {
            uint8_t reply[23] = {};
            req.read_buf = reply;
            const Outcome o = run(ctx, "peci_read_temp", req);
            const int16_t raw = int16_t(reply[0] | reply[1] << 8);
            const double celsius = raw / 64.0;
            char text[32];
            // The degree sign only where the locale's character set can show
            // it. Only the character set is taken from the environment, and
            // only here: numbers keep the C locale's decimal point, and the
            // rest of the tool runs in the C locale.
            setlocale(LC_CTYPE, "");
            const bool utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
            setlocale(LC_CTYPE, "C");
            snprintf(text, sizeof text, "%.2f %s", celsius, utf8 ? "\u00b0C" : "C");
            json data{{"client", hex_byte(req.peci_req0)}};
            if (o.result == 0) {
                data["temperature_c"] = celsius;
                data["reply"] = std::vector<uint8_t>(reply, reply + 2);
            }
            return report(ctx, req, o, text, data);
        };
    });
}

}  // namespace

void add_peci(CLI::App &app, Choice &chosen) {
    CLI::App *peci = app.add_subcommand("peci", "PECI temperature read");
    add_temp(peci, chosen);
}

}  // namespace tool
