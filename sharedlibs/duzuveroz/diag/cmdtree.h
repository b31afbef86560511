// The library's diagnostic command tree "duzuveroz", registered at load time (setup.cpp).
#pragma once

#include <ulkipc.h>

namespace ruz {

extern const aicmd_library command_tree;

}  // namespace ruz
