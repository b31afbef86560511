#!/usr/bin/env bash
# Each argument is "shared-object|version-script". No shared object may carry a copy of the C++
# runtime's exception machinery: its exception classes and their type information, std::string,
# the unwinder, the personality routine or the demangler (the code is built without exceptions;
# platform/runtime/nothrow.cpp keeps the throwing helpers from pulling them in).
set -u
forbidden='^(_Unwind_|__gxx_personality|__cxa_(throw|rethrow|allocate_exception|free_exception|begin_catch|end_catch|call_unexpected|demangle|bad_cast|bad_typeid|get_globals|current_exception_type)|_ZNSt7__cxx1112basic_string|_ZNSs|_ZNKSs|_ZT[ISV]St|_ZSt9terminate|_ZSt10unexpected|_ZN10__cxxabiv1|_ZN9__gnu_cxx27__verbose_terminate_handler|__gcclibcxx_demangle|d_print|d_demangle)'
fail=0
for pair in "$@"; do
  so=${pair%%|*}
  bad=$(nm --defined-only "$so" | awk '{print $NF}' | grep -E "$forbidden" | sort -u)
  if [ -n "$bad" ]; then
    echo "$so: C++ runtime pieces linked in ($(echo "$bad" | grep -c .) symbols):"; echo "$bad" | head -20; fail=1
  else
    echo "$so: no C++ runtime pieces"
  fi
done
exit $fail
