#include "recorder.h"

#include <map>
#include <mutex>

namespace standin {
namespace {

struct State {
    std::mutex lock;
    std::vector<Call> log;
    std::map<std::string, std::vector<Answer>> queued;
    std::map<std::string, Answer> defaults;
    std::map<std::string, Handler> handlers;
    bool logging = true;
};

State &state() {
    static State s;
    return s;
}

}  // namespace

void reset() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.log.clear();
    s.queued.clear();
    s.defaults.clear();
    s.handlers.clear();
    s.logging = true;
}

void queue(const std::string &function, Answer answer) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.queued[function].push_back(std::move(answer));
}

void set_default(const std::string &function, Answer answer) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.defaults[function] = std::move(answer);
}

void set_handler(const std::string &function, Handler handler) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.handlers[function] = std::move(handler);
}

void set_logging(bool on) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.logging = on;
}

std::vector<Call> calls() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.log;
}

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const Call &call : calls()) names.push_back(call.function);
    return names;
}

Answer record(Call call) {
    State &s = state();
    Handler handler;
    Answer answer;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.logging) s.log.push_back(call);
        auto h = s.handlers.find(call.function);
        if (h != s.handlers.end()) {
            // Copied so that it can run after the lock is released; a handler that makes another
            // driver call would otherwise deadlock. Queued answers stay unused meanwhile.
            handler = h->second;
        } else {
            auto q = s.queued.find(call.function);
            if (q != s.queued.end() && !q->second.empty()) {
                answer = q->second.front();
                // A queued answer serves one call, while a default is reused.
                q->second.erase(q->second.begin());
            } else {
                auto d = s.defaults.find(call.function);
                if (d != s.defaults.end()) answer = d->second;
            }
        }
    }
    return handler ? handler(call) : answer;
}

}  // namespace standin
