// The table of generic netlink families: filled from the controller's answers to the family dump
// and from its announcements, looked up by name and by message type, printed.
#include <cerrno>
#include <cstring>

#include <linux/genetlink.h>
#include <sys/socket.h>

#include "export.h"
#include "genetlink/ctx.h"

namespace ruz {

namespace {

// Controller attributes read: types 0 to CTRL_ATTR_MCAST_GROUPS (the last of a type wins).
constexpr size_t kCtrlAttrBound = CTRL_ATTR_MCAST_GROUPS + 1;
static_assert(kCtrlAttrBound == 8);
constexpr size_t kGroupAttrBound = CTRL_ATTR_MCAST_GRP_ID + 1;
static_assert(kGroupAttrBound == 3);

void copy_name(char (&out)[kGenlNameLen + 1], const char *name) {
    const size_t n = strnlen(name, kGenlNameLen);
    std::memcpy(out, name, n);
    out[n] = '\0';
}

ge_family *find_exact(genetlink_ctx *ctx, const char *name) {
    for (ge_family *f = ctx->families; f; f = list_next(f)) {
        record_validate(kGeFamily, f);
        if (std::strcmp(f->name, name) == 0) return f;
    }
    return nullptr;
}

// The first family whose name equals name over at most 16 characters; withdrawn ones only when
// asked.
ge_family *find_by_name(genetlink_ctx *ctx, const char *name, bool withdrawn_too) {
    if (!name) return nullptr;
    for (ge_family *f = ctx->families; f; f = list_next(f)) {
        record_validate(kGeFamily, f);
        if ((f->id != 0 || withdrawn_too) && std::strncmp(f->name, name, kGenlNameLen) == 0) return f;
    }
    return nullptr;
}

// The first multicast group of the nested list that carries an id.
bool first_group(nl::Bytes groups, uint32_t &id, char (&name)[kGenlNameLen + 1]) {
    for (nl::AttrCursor c(groups); c.ok(); c.next()) {
        nl::AttrTable<kGroupAttrBound> g(c.get().payload);
        if (g.get_exact(CTRL_ATTR_MCAST_GRP_ID, id)) {
            g.get_string(CTRL_ATTR_MCAST_GRP_NAME, name, sizeof name);
            return true;
        }
    }
    return false;
}

void announce(genetlink_ctx *ctx, const char *name, uint16_t id, uint32_t version, uint32_t hdrsize,
              uint32_t maxattr, const nl::AttrTable<kCtrlAttrBound> &a) {
    uint32_t gid = 0;
    char gname[kGenlNameLen + 1] = "";
    const bool has_group = first_group(a[CTRL_ATTR_MCAST_GROUPS], gid, gname);
    ge_family *f = find_exact(ctx, name);
    if (!f) {
        f = record_alloc<ge_family>(kGeFamily);
        if (!f) {
            errmsg("genetlink: add_family: failed");
            return;
        }
        list_append(ctx->families, f, kGeFamily);
    }
    // An id names one family at a time: another record still holding it missed its withdrawal.
    for (ge_family *o = ctx->families; o; o = list_next(o)) {
        record_validate(kGeFamily, o);
        if (o != f && o->id == id) o->id = o->mcast_id = 0;
    }
    copy_name(f->name, name);
    f->id = id;
    f->mcast_id = has_group ? gid : 0;
    f->version = version;
    f->hdrsize = hdrsize;
    f->maxattr = maxattr;
    if (has_group) copy_name(f->mcast_name, gname);
}

}  // namespace

bool ge_family_ctrl_msg(genetlink_ctx *ctx, const nl::Msg &msg) {
    genlmsghdr g;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, g, attrs)) return false;
    if (g.cmd != CTRL_CMD_NEWFAMILY && g.cmd != CTRL_CMD_DELFAMILY) return false;
    nl::AttrTable<kCtrlAttrBound> a(attrs);
    uint16_t id;
    char name[kGenlNameLen + 1];
    if (!a.get_exact(CTRL_ATTR_FAMILY_ID, id) || !a.get_string(CTRL_ATTR_FAMILY_NAME, name, sizeof name))
        return false;
    if (g.cmd == CTRL_CMD_DELFAMILY) {
        // The family is gone and its id may be given to another one: the record keeps its name
        // and handler for a later announcement, but matches no message. The message itself still
        // reaches a handler of the controller family.
        ge_family *f = find_exact(ctx, name);
        if (f && f->id == id) f->id = f->mcast_id = 0;
        return false;
    }
    uint32_t version, hdrsize, maxattr;
    if (!a.get_exact(CTRL_ATTR_VERSION, version) || !a.get_exact(CTRL_ATTR_HDRSIZE, hdrsize) ||
        !a.get_exact(CTRL_ATTR_MAXATTR, maxattr))
        return false;
    announce(ctx, name, id, version, hdrsize, maxattr, a);
    return true;
}

ge_family *ge_family_by_id(genetlink_ctx *ctx, uint16_t type) {
    if (type == 0) return nullptr;
    for (ge_family *f = ctx->families; f; f = list_next(f)) {
        record_validate(kGeFamily, f);
        if (f->id == type) return f;
    }
    return nullptr;
}

void ge_families_free(genetlink_ctx *ctx) {
    while (ge_family *f = ctx->families) {
        record_validate(kGeFamily, f);
        ctx->families = list_next(f);
        record_free(kGeFamily, f);
    }
}

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int genetlink_get_family_info(genetlink_family_info *info, const char *name) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    ge_family *f = ctx ? find_by_name(ctx, name, false) : nullptr;
    if (!f || !info) return -1;
    info->id = f->id;
    info->version = f->version;
    info->hdrsize = f->hdrsize;
    info->maxattr = f->maxattr;
    return 0;
}

extern "C" RUZ_EXPORT int genetlink_register_nlmsg_handler(const char *name, genetlink_nlmsg_handler handler) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    ge_family *f = ctx ? find_by_name(ctx, name, true) : nullptr;
    if (!f) return -1;
    f->handler = handler;
    return 0;
}

extern "C" RUZ_EXPORT int genetlink_add_membership(const char *family, const char *group) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    ge_family *f = ctx ? find_by_name(ctx, family, false) : nullptr;
    if (!f) {
        errmsg("genetlink_add_membership: family %s not found", family ? family : "(null)");
        return -1;
    }
    if (!group || std::strcmp(group, f->mcast_name) != 0) {
        errmsg("genetlink_add_membership: %s: group %s: not found", family, group ? group : "(null)");
        return -1;
    }
    uint32_t gid = f->mcast_id;
    if (!ctx->stream)
        errno = EBADF;
    else if (csock_setsockopt(ctx->stream, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &gid, sizeof gid) == 0)
        return 0;
    syserror("genetlink_add_membership: %s: group %s: add failed", family, group);
    return -1;
}

extern "C" RUZ_EXPORT void genetlink_dump_families(ulk_printf_fn print, void *out) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    if (!ctx || !print) return;
    for (ge_family *f = ctx->families; f; f = list_next(f)) {
        record_validate(kGeFamily, f);
        if (f->id == 0) continue;  // withdrawn by the kernel
        print(out, "%2d: %-16s ver %lu hdrsiz %lu maxattr %-2lu", static_cast<int>(f->id), f->name,
              static_cast<unsigned long>(f->version), static_cast<unsigned long>(f->hdrsize),
              static_cast<unsigned long>(f->maxattr));
        if (f->mcast_id != 0)
            print(out, " mcast %lu (%s)", static_cast<unsigned long>(f->mcast_id), f->mcast_name);
        print(out, "\n");
    }
}
