// Error values of the DNS codec. Each is one sentinel, so callers can test
// for it with Is() through any wrapping.
#pragma once

#include "engine/common/errors/errors.h"

namespace zarvo::dnsmsg {

const Error& ErrBuf();            // "dns: buffer size too small"
const Error& ErrId();             // "dns: id mismatch"
const Error& ErrShortRead();      // "dns: short read"
const Error& ErrFqdn();           // "dns: domain must be fully qualified"
const Error& ErrLongDomain();     // "dns: domain name exceeded 255 wire-format octets"
const Error& ErrLabelLen();       // "dns: label longer than 63 octets"
const Error& ErrEmptyLabel();     // "dns: empty label in domain name"
const Error& ErrEscape();         // "dns: bad escape in domain name"
const Error& ErrPointer();        // "dns: compression pointer does not point backward"
const Error& ErrTooManyPointers(); // "dns: too many compression pointers"
const Error& ErrLabelType();      // "dns: bad label type"
const Error& ErrHeader();         // "dns: overflow unpacking header"
const Error& ErrRdlength();       // "dns: bad rdlength"
const Error& ErrRdata();          // "dns: bad rdata"
const Error& ErrRcode();          // "dns: bad rcode"
const Error& ErrExtendedRcode();  // "dns: bad extended rcode"
const Error& ErrTooManyRecords(); // "dns: too many records"
const Error& ErrMsgTooLong();     // "dns: message too long"
const Error& ErrEdnsFamily();     // "dns: bad address family"
const Error& ErrEdnsNetmask();    // "dns: bad netmask"
const Error& ErrEdnsAddress();    // "dns: bad address"
const Error& ErrSvcb();           // "dns: bad svcb parameter"
const Error& ErrSvcbOrder();      // "dns: svcb keys not in strictly increasing order"

}  // namespace zarvo::dnsmsg
