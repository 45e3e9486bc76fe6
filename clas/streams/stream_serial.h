// Serial port streams on a terminal device: reads return what the device holds now; writes
// enter a ring that the port's own writer thread drains, so a writer never waits for the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::clas {

struct serial_port_t {
    int dev = -1;
    std::atomic<int> error{0};  // set for good after a failed device write or a ring overflow
    int wp = 0;
    int rp = 0;
    int ring_size = 0;
    std::mutex lock;  // guards wp, rp and ring
    std::vector<uint8_t> ring;
    std::jthread thread;  // last member: stopped and joined before the rest is destroyed
};

// Path: port[:baud[:bits[:parity[:stop[:flow]]]]]; a name not starting with "/" is taken under /dev.
serial_port_t* openserial(const char* path, int mode, char* msg);
void closeserial(serial_port_t* serial);
int readserial(serial_port_t* serial, uint8_t* buff, int n, char* msg);
int writeserial(serial_port_t* serial, const uint8_t* buff, int n, char* msg);
int stateserial(const serial_port_t* serial);

}  // namespace korvane::clas
