// Marks a definition as part of the component's ABI; the version script lists the same names.
#pragma once
#define ULK_EXPORT __attribute__((visibility("default")))
