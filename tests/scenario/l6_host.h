// Stands where the engine host stands for the CLAS decoder: two correction channels with their
// RTCM control blocks and frame mask bytes, set up at start as the host does, fed with raw L6
// bytes one at a time, draining the message decoder before every byte and after the feed, and
// running the correction steps of a rover epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "clas/cssr/cssr.h"

namespace korvane::scenario {

struct Scenario;

class L6Host {
  public:
    // week: the GPS week the host takes for every subtype; now: the start-up time (GPS).
    L6Host(int week, clas::gnss_time_t now);
    ~L6Host();
    L6Host(const L6Host&) = delete;
    L6Host& operator=(const L6Host&) = delete;

    // Feeds the bytes of one channel; decoder results of 1 or more are collected in results().
    void feed(int ch, const std::vector<uint8_t>& bytes);
    // Feeds the bytes to the frame synchroniser only, without decoding.
    void feed_raw(int ch, const std::vector<uint8_t>& bytes, const clas::cssr_dump_set_t* dump = nullptr);
    // Runs the decoder of a channel until it stops moving (the end of the data).
    void settle(int ch);

    clas::rtcm_ctl_t& rtcm(int ch) { return *rtcm_[ch]; }
    uint8_t& frame(int ch) { return frame_[ch]; }
    const std::vector<int>& results() const { return results_; }

    // The host's steps at a rover epoch before positioning: the merged SSR records copied into
    // the positioning navigation data (nav(), correction format 5), then the grid status check
    // of channel 0 and of channel 1, channel 0 current afterwards.
    void rover_epoch(clas::gnss_time_t time);
    // The merged correction store: each channel's SSR records and message time after every
    // decoded message set.
    clas::rtcm_ctl_t& merged() { return *merged_; }
    // The navigation data positioning reads.
    clas::nav_data_t& nav() { return *nav_; }

  private:
    void drain(int ch);
    void copy_to_merged(int ch);
    clas::rtcm_ctl_t* rtcm_[2] = {};
    clas::rtcm_ctl_t* merged_ = nullptr;
    std::unique_ptr<clas::nav_data_t> nav_;
    uint8_t frame_[2] = {};
    std::vector<int> results_;
};

// Points the host's navigation data at the caller's broadcast records (kept alive by the caller)
// and fills its carrier wavelengths for every satellite and frequency slot.
void use_ephemerides(L6Host& host, std::vector<clas::broadcast_eph_t>& eph);

// Feeds channel 0 the scenario's L6 subframes from index fed on, up to and including those sent at
// time; returns the index of the first subframe not fed.
size_t feed_l6_until(L6Host& host, const Scenario& s, size_t fed, clas::gnss_time_t time);

}  // namespace korvane::scenario
