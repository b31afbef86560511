// Marks a definition as part of the library's ABI; ruzovivirevo.map lists the same names.
#pragma once
#define RUZ_EXPORT __attribute__((visibility("default")))
