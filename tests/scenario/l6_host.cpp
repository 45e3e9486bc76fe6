/*
 * Runs L6 bytes through the CSSR decoder and gathers the results for positioning. Bytes enter a
 * channel's control block, a drain decodes them, each result of 1 or more copies that channel's
 * SSR records to the merged store, and a rover epoch copies the merged store into the navigation
 * data. The decoder works on a current channel held outside the class, so the methods select
 * theirs before calling it.
 */
#include "tests/scenario/l6_host.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "clas/base/gnss_time.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr_select.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {

using namespace korvane::clas;

L6Host::L6Host(int week, gnss_time_t now) {
    reset_cssr_channel(0);
    reset_cssr_channel(1);
    set_cssr_valid_flags();  // channel 1 only: its troposphere may lead the epoch at first
    set_cssr_channel(0);
    merged_ = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    if (!merged_ || !init_rtcm(merged_)) throw std::bad_alloc();
    nav_ = std::make_unique<nav_data_t>();
    for (auto*& r : rtcm_) {
        r = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
        if (!r || !init_rtcm(r)) throw std::bad_alloc();
        r->nav.corr_mode = CORR_MODE_CSSR;
        for (int k = 0; k < CSSR_SUBTYPES; ++k) {
            r->week[k] = week;
            r->obstime[k] = now;
        }
    }
}

L6Host::~L6Host() {
    for (rtcm_ctl_t* r : {rtcm_[0], rtcm_[1], merged_}) {
        if (!r) continue;
        free_rtcm(r);
        std::free(r);
    }
}

// Stops at the first result below 1, a negative one included.
void L6Host::drain(int ch) {
    set_cssr_channel(ch);
    for (;;) {
        const int r = cssr_decode_message(rtcm_[ch], &frame_[ch], nullptr);
        if (r < 1) break;
        results_.push_back(r);
        copy_to_merged(ch);
    }
}

// The size is the destination's, so a channel's slot must match the block's own record array. The
// merged time follows whichever channel decoded last.
void L6Host::copy_to_merged(int ch) {
    std::memcpy(merged_->nav.ssr_ch[ch], rtcm_[ch]->nav.ssr, sizeof merged_->nav.ssr_ch[ch]);
    merged_->time = rtcm_[ch]->time;
}

void L6Host::rover_epoch(gnss_time_t time) {
    std::memcpy(nav_->ssr_ch, merged_->nav.ssr_ch, sizeof nav_->ssr_ch);
    nav_->corr_mode = CORR_MODE_CSSR;
    for (int ch = 0; ch < CORR_CHANNELS; ++ch) {
        set_cssr_channel(ch);
        update_cssr_grid_status(nullptr, nullptr, time, CORR_MODE_CSSR);
    }
    set_cssr_channel(0);
}

void L6Host::feed(int ch, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        drain(ch);
        set_cssr_channel(ch);
        input_cssr(rtcm_[ch], b, &frame_[ch], nullptr);
    }
    // The loop decodes before each byte goes in, so what the last byte completed is still waiting
    // here.
    drain(0);
    drain(1);
    set_cssr_channel(ch);
}

void L6Host::feed_raw(int ch, const std::vector<uint8_t>& bytes, const cssr_dump_set_t* dump) {
    set_cssr_channel(ch);
    for (uint8_t b : bytes) input_cssr(rtcm_[ch], b, &frame_[ch], dump);
}

// Unlike drain, goes on past a result below 1 while the bit position still moves, for at most
// 10000 rounds.
void L6Host::settle(int ch) {
    set_cssr_channel(ch);
    for (int guard = 0; guard < 10000; ++guard) {
        const int before = rtcm_[ch]->bit_pos;
        const int r = cssr_decode_message(rtcm_[ch], &frame_[ch], nullptr);
        if (r >= 1) {
            results_.push_back(r);
            copy_to_merged(ch);
        }
        if (rtcm_[ch]->bit_pos == before && r < 1) break;
    }
}

void use_ephemerides(L6Host& host, std::vector<clas::broadcast_eph_t>& eph) {
    clas::nav_data_t& nav = host.nav();
    // Only the pointer is kept, so growing the vector later would leave it dangling.
    nav.eph = eph.data();
    nav.n = nav.nmax = static_cast<int>(eph.size());
    for (int sat = 1; sat <= clas::SAT_COUNT; sat++)
        for (int f = 0; f < clas::FREQ_SLOTS; f++) nav.lam[sat - 1][f] = clas::wavelength_of_freq(sat, f);
}

size_t feed_l6_until(L6Host& host, const Scenario& s, size_t fed, clas::gnss_time_t time) {
    for (; fed < s.subframes.size() && clas::time_diff_seconds(s.subframes[fed].time, time) <= 0.0; ++fed) {
        // A subframe ends where the next begins, the last at the stream's end: offsets 0, 1250 and
        // 2500 with fed = 1 give bytes 1250 to 2499.
        const size_t end = fed + 1 < s.subframes.size() ? s.subframes[fed + 1].offset : s.l6.size();
        host.feed(0, std::vector<uint8_t>(s.l6.begin() + static_cast<long>(s.subframes[fed].offset),
                                          s.l6.begin() + static_cast<long>(end)));
    }
    return fed;
}

}  // namespace korvane::scenario
