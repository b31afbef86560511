// ATM permanent virtual circuits (AAL5) as packet sockets: the circuit is opened with its quality
// of service, and the packet socket puts on and takes off the encapsulation header of its code.
#include <cstring>
#include <linux/atm.h>
#include <sys/socket.h>

#include <ulkcsock.h>

#include "export.h"
#include "packet/packetsock.h"
#include "uniquefd.h"

namespace ruz {

// Both directions alike: the traffic class, a 1528-byte SDU, and for the constant and variable bit
// rate classes the caller's cell rate as maximum, normal and minimum PCR. Everything else 0.
atm_qos atmpvc_qos(uint8_t traffic_class, int pcr) {
    atm_qos qos;
    memset(&qos, 0, sizeof qos);
    atm_trafprm tp;
    memset(&tp, 0, sizeof tp);
    tp.traffic_class = traffic_class;
    tp.max_sdu = 1528;
    if (traffic_class == ATM_CBR || traffic_class == ATM_VBR) tp.max_pcr = tp.pcr = tp.min_pcr = pcr;
    qos.txtp = tp;
    qos.rxtp = tp;
    qos.aal = ATM_AAL5;
    return qos;
}

bool atmpvc_encap(int code, AtmEncapChoice *out) {
    if (code < 1 || code > 6) return false;
    out->trim = packetsock_encap_trim(code);
    out->capturetype = code == 3 ? 2 : code == 6 ? 4 : 0;
    return true;
}

namespace {
constexpr uint32_t kAtmRxSize = 1556;
}  // namespace
}  // namespace ruz

extern "C" RUZ_EXPORT int open_atmpvc(const char *name, int vpi, int vci, int, uint8_t traffic_class, int pcr, int) {
    ruz::UniqueFd fd(socket(AF_ATMPVC, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        syserror("%s: %s: socket(2) failed", "open_atmpvc", name);
        return -1;
    }
    const atm_qos qos = ruz::atmpvc_qos(traffic_class, pcr);
    if (setsockopt(fd.get(), SOL_ATM, SO_ATMQOS, &qos, sizeof qos) != 0) {
        syserror("%s: %s: setsockopt(SO_ATMQOS) failed", "open_atmpvc", name);
        return -1;
    }
    sockaddr_atmpvc addr;
    memset(&addr, 0, sizeof addr);
    addr.sap_family = AF_ATMPVC;
    addr.sap_addr.itf = ATM_ITF_ANY;
    addr.sap_addr.vpi = static_cast<short>(vpi);
    addr.sap_addr.vci = vci;
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        syserror("%s: %s: connect(2) failed", "open_atmpvc", name);
        return -1;
    }
    return fd.release();
}

// The circuit is opened before the code is looked at, as callers have always seen it.
extern "C" RUZ_EXPORT csock *packetsock_open_atmpvc(const char *name, int vpi, int vci, int encap,
                                                    uint8_t traffic_class, int pcr, int extra, packetsock_recv_fn recv,
                                                    packetsock_close_fn on_epipe, packetsock_close_fn on_close) {
    ruz::packetsock_debug_handles();
    ruz::UniqueFd fd(open_atmpvc(name, vpi, vci, encap, traffic_class, pcr, extra));
    if (!fd) return nullptr;
    ruz::AtmEncapChoice code;
    if (!ruz::atmpvc_encap(encap, &code)) {
        bugmsg("packetsock_open_atmpvc: illegal encap %d", encap);
        return nullptr;
    }
    // packetsock_creat owns the descriptor, failing or not.
    csock *s = packetsock_creat(fd.release(), name, ruz::kAtmRxSize, code.trim, recv, on_close, code.capturetype);
    if (!s) return nullptr;
    ruz::packetsock_of(s)->on_epipe = on_epipe;
    return s;
}
