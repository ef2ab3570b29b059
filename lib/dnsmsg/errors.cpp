/*
 * Defines the codec's error values, one accessor function per error, all generated by a single
 * macro that is undefined again at the end.
 */
#include "lib/dnsmsg/errors.h"

namespace zarvo::dnsmsg {

// The function-local static is built on the first call, once even with concurrent callers, and
// each later call returns a reference to that same object. Building on demand also lets other
// static initializers use these errors, whatever the order of initialization. A new error needs a
// line below and a declaration in the header.
#define ZARVO_DNS_ERROR(fn, text) \
  const Error& fn() {             \
    static const Error e{text};   \
    return e;                     \
  }

ZARVO_DNS_ERROR(ErrBuf, "dns: buffer size too small")
ZARVO_DNS_ERROR(ErrId, "dns: id mismatch")
ZARVO_DNS_ERROR(ErrShortRead, "dns: short read")
ZARVO_DNS_ERROR(ErrFqdn, "dns: domain must be fully qualified")
ZARVO_DNS_ERROR(ErrLongDomain, "dns: domain name exceeded 255 wire-format octets")
ZARVO_DNS_ERROR(ErrLabelLen, "dns: label longer than 63 octets")
ZARVO_DNS_ERROR(ErrEmptyLabel, "dns: empty label in domain name")
ZARVO_DNS_ERROR(ErrEscape, "dns: bad escape in domain name")
ZARVO_DNS_ERROR(ErrPointer, "dns: compression pointer does not point backward")
ZARVO_DNS_ERROR(ErrTooManyPointers, "dns: too many compression pointers")
ZARVO_DNS_ERROR(ErrLabelType, "dns: bad label type")
ZARVO_DNS_ERROR(ErrHeader, "dns: overflow unpacking header")
ZARVO_DNS_ERROR(ErrRdlength, "dns: bad rdlength")
ZARVO_DNS_ERROR(ErrRdata, "dns: bad rdata")
ZARVO_DNS_ERROR(ErrRcode, "dns: bad rcode")
ZARVO_DNS_ERROR(ErrExtendedRcode, "dns: bad extended rcode")
ZARVO_DNS_ERROR(ErrTooManyRecords, "dns: too many records")
ZARVO_DNS_ERROR(ErrMsgTooLong, "dns: message too long")
ZARVO_DNS_ERROR(ErrEdnsFamily, "dns: bad address family")
ZARVO_DNS_ERROR(ErrEdnsNetmask, "dns: bad netmask")
ZARVO_DNS_ERROR(ErrEdnsAddress, "dns: bad address")
ZARVO_DNS_ERROR(ErrSvcb, "dns: bad svcb parameter")
ZARVO_DNS_ERROR(ErrSvcbOrder, "dns: svcb keys not in strictly increasing order")

#undef ZARVO_DNS_ERROR

}  // namespace zarvo::dnsmsg
