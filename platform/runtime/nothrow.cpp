// Linked into every shared object of the project (not into the archives the tests link).
//
// The code is built without exceptions, yet a few standard headers still name the C++ runtime's
// throwing helpers: std::mutex::lock reports a failed lock through std::__throw_system_error and
// std::string_view::substr an index past the end through std::__throw_out_of_range_fmt. Linked
// statically, the runtime's definitions would bring along its exception classes, std::string,
// the unwinder and the demangler. These definitions end the process instead, with the helper's
// name on standard error, so none of that is linked.
#include <bits/functexcept.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

[[noreturn]] void fatal(const char *what) {
    static const char kPrefix[] = "fatal: std::";
    ssize_t n = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
    n = write(STDERR_FILENO, what, strlen(what));
    n = write(STDERR_FILENO, "\n", 1);
    (void)n;
    abort();
}

}  // namespace

namespace std {

void __throw_bad_exception() { fatal("bad_exception"); }
void __throw_bad_alloc() { fatal("bad_alloc"); }
void __throw_bad_array_new_length() { fatal("bad_array_new_length"); }
void __throw_bad_cast() { fatal("bad_cast"); }
void __throw_bad_typeid() { fatal("bad_typeid"); }
void __throw_logic_error(const char *) { fatal("logic_error"); }
void __throw_domain_error(const char *) { fatal("domain_error"); }
void __throw_invalid_argument(const char *) { fatal("invalid_argument"); }
void __throw_length_error(const char *) { fatal("length_error"); }
void __throw_out_of_range(const char *) { fatal("out_of_range"); }
void __throw_out_of_range_fmt(const char *, ...) { fatal("out_of_range"); }
void __throw_runtime_error(const char *) { fatal("runtime_error"); }
void __throw_range_error(const char *) { fatal("range_error"); }
void __throw_overflow_error(const char *) { fatal("overflow_error"); }
void __throw_underflow_error(const char *) { fatal("underflow_error"); }
void __throw_ios_failure(const char *) { fatal("ios_base::failure"); }
void __throw_ios_failure(const char *, int) { fatal("ios_base::failure"); }
void __throw_system_error(int) { fatal("system_error"); }
void __throw_future_error(int) { fatal("future_error"); }
void __throw_bad_function_call() { fatal("bad_function_call"); }

}  // namespace std
