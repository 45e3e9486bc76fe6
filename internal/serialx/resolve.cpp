#include "internal/serialx/resolve.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/serialx/stream.h"

namespace korvane::serialx::detail {
namespace {

std::vector<SockAddr> copyAddresses(const addrinfo* list) {
    std::vector<SockAddr> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SockAddr a;
        std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        a.family = ai->ai_family;
        out.push_back(a);
    }
    return out;
}

base::Error lookupError(const std::string& host, int rc) {
    return base::errorf("lookup {}: {}", host, gai_strerror(rc));
}

// An asynchronous lookup shared by the waiting caller and the resolver's completion callback.
// Whichever of the two lets go last frees it, so a caller that gave up (time-out or stop) does
// not have to wait for a slow resolver.
struct AsyncLookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb cb{};
    int doneFd = -1;
    std::atomic<int> refs{2};
};

void release(AsyncLookup* l) {
    if (l->refs.fetch_sub(1) != 1) return;
    if (l->cb.ar_result != nullptr) ::freeaddrinfo(l->cb.ar_result);
    if (l->doneFd >= 0) ::close(l->doneFd);
    delete l;
}

void lookupDone(sigval v) {
    auto* l = static_cast<AsyncLookup*>(v.sival_ptr);
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(l->doneFd, &one, sizeof one);
    release(l);
}

}  // namespace

base::Result<std::vector<SockAddr>> resolveTcp(const std::string& host, const std::string& service,
                                               std::chrono::steady_clock::time_point deadline, int stopFd) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;

    // Literal addresses need no resolver round trip.
    {
        addrinfo numeric = hints;
        numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        if (!host.empty() && ::getaddrinfo(host.c_str(), service.c_str(), &numeric, &list) == 0) {
            auto out = copyAddresses(list);
            ::freeaddrinfo(list);
            return out;
        }
    }

    auto* l = new AsyncLookup;
    l->host = host;
    l->service = service;
    l->hints = hints;
    l->cb.ar_name = l->host.empty() ? nullptr : l->host.c_str();
    l->cb.ar_service = l->service.c_str();
    l->cb.ar_request = &l->hints;
    l->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->doneFd < 0) {
        int err = errno;
        delete l;
        return base::fail(base::sysError("eventfd", err));
    }
    sigevent sev{};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_value.sival_ptr = l;
    sev.sigev_notify_function = lookupDone;
    gaicb* list[] = {&l->cb};
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
        ::close(l->doneFd);
        delete l;
        return base::fail(lookupError(host, rc));
    }

    base::Error giveUp("i/o timeout", std::string(kTimeout));
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{l->doneFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n =
            ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            giveUp = base::sysError("poll", errno);
            break;
        }
        if (n == 0) continue;  // re-check the deadline
        if (fds[0].revents != 0) {
            int rc = ::gai_error(&l->cb);
            if (rc == EAI_INPROGRESS) continue;
            base::Result<std::vector<SockAddr>> out;
            if (rc == 0) {
                out = copyAddresses(l->cb.ar_result);
            } else {
                out = base::fail(lookupError(host, rc));
            }
            release(l);
            return out;
        }
        giveUp = base::Error("operation was canceled", std::string(kCanceled));
        break;
    }
    // Giving up. A request still queued is removed and will never call back; a running or
    // finished one calls back (or already has) and lets go of its share then.
    if (::gai_cancel(&l->cb) == EAI_CANCELED) release(l);
    release(l);
    return base::fail(std::move(giveUp));
}

}  // namespace korvane::serialx::detail
