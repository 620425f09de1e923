#include "transport/socketerror.h"

#include <QHash>
#include <cerrno>
#include <climits>
#include <unistd.h>

int SocketErrorNumber(int e)
{
    switch (e) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    default: return e;
    }
}

QString SocketErrorMessage(int number)
{
    static const QHash<int, const char*> texts = {
        {10004, "Interrupted system call."}, {10009, "Bad file number."}, {10013, "Access denied."},
        {10014, "Bad address."}, {10022, "Invalid argument."}, {10024, "Too many open files."},
        {10035, "Operation would block. "}, {10036, "Operation now in progress."},
        {10037, "Operation already in progress."}, {10038, "Socket operation on non-socket."},
        {10039, "Destination address required."}, {10040, "Message too long."},
        {10041, "Protocol wrong type for socket."}, {10042, "Bad protocol option."},
        {10043, "Protocol not supported."}, {10044, "Socket type not supported."},
        {10045, "Operation not supported on socket."}, {10046, "Protocol family not supported."},
        {10047, "Address family not supported by protocol family."}, {10048, "Address already in use."},
        {10049, "Cannot assign requested address."}, {10050, "Network is down."}, {10051, "Network is unreachable."},
        {10052, "Net dropped connection or reset."}, {10053, "Software caused connection abort."},
        {10054, "Connection reset by peer."}, {10055, "No buffer space available."},
        {10056, "Socket is already connected."}, {10057, "Socket is not connected."},
        {10058, "Cannot send or receive after socket is closed."}, {10059, "Too many references, cannot splice."},
        {10060, "Connection timed out."}, {10061, "Connection refused."}, {10062, "Too many levels of symbolic links."},
        {10063, "File name too long."}, {10064, "Host is down."}, {10065, "No route to host."},
        {10066, "Directory not empty"}, {11001, "Host not found."},
    };
    return QStringLiteral("Socket Error # %1\r\n%2").arg(number).arg(QString::fromLatin1(texts.value(number, "")));
}

QString SocketErrorFromErrno(int e)
{
    return SocketErrorMessage(SocketErrorNumber(e));
}

QString LocalHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return QStringLiteral("localhost");
    return QString::fromLocal8Bit(name);
}
