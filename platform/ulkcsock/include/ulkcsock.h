/* The event and utility library: everything in one include. */
#ifndef ULKCSOCK_H
#define ULKCSOCK_H
#include "ulkcsock/base.h"
#include "ulkcsock/slab.h"
#include "ulkcsock/log.h"
#include "ulkcsock/cbcontext.h"
#include "ulkcsock/csock.h"
#include "ulkcsock/ctimer.h"
#include "ulkcsock/cthread.h"
#include "ulkcsock/util.h"
#endif
