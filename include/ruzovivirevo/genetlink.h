/* Generic netlink client: one socket per thread on the thread's event loop, the kernel's table of
 * generic netlink families (learnt from the controller's dump and its announcements), multicast
 * membership, requests built by the caller and matched to the kernel's acknowledgements, and one
 * message handler per family.
 *
 * Everything acts on the calling thread's client; handlers run on that thread, from the event loop
 * or from genetlink_poll. */
#ifndef RUZOVIVIREVO_GENETLINK_H
#define RUZOVIVIREVO_GENETLINK_H

#include <stdint.h>

#include <ulkcsock/base.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nlmsghdr;

/* What genetlink_get_family_info reports about a family. */
typedef struct genetlink_family_info {
    uint32_t id;      /* the family id: the nlmsg_type of its messages */
    uint32_t version;
    uint32_t hdrsize; /* size of the family's own header after the generic netlink header */
    uint32_t maxattr; /* highest attribute type of the family */
} genetlink_family_info;

/* Called with every incoming message of the family it is registered for: the whole message,
 * netlink header first, valid only during the call. The result is not looked at. */
typedef int (*genetlink_nlmsg_handler)(const struct nlmsghdr *msg);

/* Opens the thread's socket, learns the kernel's families (the table is filled when this returns)
 * and joins the controller's announcements. 0 when open (also when it already was), -1 on
 * failure (logged). */
int genetlink_init(void);
/* Closes the socket and forgets every family, handler and outstanding request. The socket is gone
 * once the event loop has run (genetlink_is_exit_complete). */
void genetlink_exit(void);
/* 1 once the socket is closed, else 0. */
int genetlink_is_exit_complete(void);
/* Fills info for the family named name (compared over at most 16 characters); 0, or -1 when no
 * family of that name is known. */
int genetlink_get_family_info(genetlink_family_info *info, const char *name);
/* handler gets every later message of family name from now on (replacing an earlier one; null
 * stops it). The handler stays across later announcements of the family, and across its removal
 * and return. 0, or -1 when the family has not been learnt from the kernel. */
int genetlink_register_nlmsg_handler(const char *name, genetlink_nlmsg_handler handler);
/* Joins the multicast group group of family family; only a family's first group can be joined.
 * 0, or -1 (logged). */
int genetlink_add_membership(const char *family, const char *group);
/* Sends msg, a request the caller has built completely (nlmsg_len, nlmsg_type = the family id,
 * nlmsg_flags, generic netlink header, attributes), and wants acknowledged: the client sets the
 * sequence number and port id and adds NLM_F_ACK in msg itself; the kernel's error is logged with
 * text. 0 when sent, -1 when not (logged; nothing stays outstanding). msg stays the caller's. */
int genetlink_send_request(struct nlmsghdr *msg, const char *text);
/* The same without acknowledgement; text is not used. */
int genetlink_send_request_noack(struct nlmsghdr *msg, const char *text);
/* Reads and processes everything waiting on the socket now. */
void genetlink_poll(void);
/* Prints the family table, one line per family, through print(ctx, format, ...). */
void genetlink_dump_families(ulk_printf_fn print, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
