// TCP server and client streams: non-blocking connects, accepts, sends and receives, all
// driven from the stream's own read and write calls, with reconnection after a wait.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace korvane::clas {

inline constexpr int kMaxTcpClients = 32;

// The bytes a peer could not take at once, oldest first, in a ring: what a send takes is dropped
// from the front and new blocks go on the back without moving the rest. A server's client holds
// the rest of every block it fell behind on; a client's connection only the tail of one block.
// The storage is made once, the first time the peer falls behind, and kept with the endpoint.
class PendingBytes {
  public:
    PendingBytes() = default;
    PendingBytes(PendingBytes&& other) noexcept { *this = std::move(other); }
    PendingBytes& operator=(PendingBytes&& other) noexcept {
        ring_ = std::move(other.ring_);
        capacity_ = std::exchange(other.capacity_, 0);
        head_ = std::exchange(other.head_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Makes room for at least n bytes in all, keeping what is held.
    void reserve(size_t n);
    // Appends n bytes; the room must have been reserved.
    void append(const uint8_t* data, size_t n);
    // The held bytes as at most two spans, oldest first; returns how many spans.
    int spans(iovec out[2]) const;
    // Forgets the oldest n bytes (n at most size()).
    void consume(size_t n);

  private:
    std::unique_ptr<uint8_t[]> ring_;
    size_t capacity_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
};

struct tcp_endpoint_t {
    int state = 0;  // -1 failed for good, 0 closed, 1 socket made / waiting, 2 connected
    char saddr[256] = {};
    int port = 0;
    sockaddr_in addr{};
    int sock = -1;
    int tcon = 0;  // reconnect wait (ms) from disc_tick; 0 at once, negative never
    uint32_t last_active = 0;
    uint32_t disc_tick = 0;
    // What the peer has not yet taken of blocks counted as written, sent first by the next write.
    PendingBytes pending;
};

struct tcp_client_t {
    tcp_endpoint_t svr;
    int toinact = 0;
    int tirecon = 0;
};

struct tcp_server_t {
    tcp_endpoint_t svr;
    tcp_endpoint_t cli[kMaxTcpClients];
};

// Splits [user[:passwd]@]addr[:port][/mntpnt[:str]]; every output but addr and port may be
// null. Each output holds up to 256 characters.
void decodetcpepath(const char* path, char* addr, char* port, char* user, char* passwd, char* mntpnt,
                    char* str);

tcp_server_t* opentcpsvr(const char* path, char* msg);
void closetcpsvr(tcp_server_t* server);
int readtcpsvr(tcp_server_t* server, uint8_t* buff, int n, char* msg);
int writetcpsvr(tcp_server_t* server, const uint8_t* buff, int n, char* msg);
int statetcpsvr(const tcp_server_t* server);

tcp_client_t* opentcpcli(const char* path, char* msg);
void closetcpcli(tcp_client_t* client);
int readtcpcli(tcp_client_t* client, uint8_t* buff, int n, char* msg);
int writetcpcli(tcp_client_t* client, const uint8_t* buff, int n, char* msg);
int statetcpcli(const tcp_client_t* client);
void discontcp(tcp_endpoint_t* endpoint, int tcon);

}  // namespace korvane::clas
