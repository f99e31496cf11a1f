// Compile-time checks of libvesmora's export list (drivers/export_list.h)
// against the public header: every entry is declared in include/vesmora.h
// (an entry the header lacks is an undeclared name here, and the compiler
// names it), with what its kind says: an operation takes the record and
// answers int32_t, a function is a function of another signature, an object
// is data. A definition that carries VESMORA_EXPORT gets C linkage from the
// macro itself, so without this check a source could export a name that no
// host can see declared. Built with the header checks; nothing runs.
#include <type_traits>

#include "export_list.h"
#include "vesmora.h"

namespace {

template <typename Declared>
struct Kind {
    static constexpr bool operation = std::is_same<Declared, int32_t(hw_request *)>::value;
    static constexpr bool function = std::is_function<Declared>::value && !operation;
    static constexpr bool object = std::is_object<Declared>::value;
};

#define EXPORT_LIST_CHECK(kind, name)                                 \
    static_assert(Kind<decltype(::name)>::kind,                       \
                  #name ": include/vesmora.h must declare it as the " \
                  "export list's kind `" #kind "` says");
VESMORA_EXPORTS(EXPORT_LIST_CHECK)

}  // namespace
