// The plot provider: where the core hands the satellite and position samples that a sky or signal
// plot would draw. The core worker has no screen anyone looks at, so its one provider draws nothing;
// the interface stays so that a drawing provider can be swapped in without touching the read loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/base/error.h"

namespace korvane::plot {

// One satellite of a GSV sentence.
struct GSVSample {
    std::chrono::system_clock::time_point Time;
    std::string Talker;  // two characters, e.g. "GP"
    int SatPRN = 0;      // -1 when the id field is not a decimal number
    int Elevation = 0;   // degrees
    int Azimuth = 0;     // degrees
    int SNRdBHz = 0;     // -1 when the satellite is not tracked
};

struct PositionSample {
    std::chrono::system_clock::time_point Time;
    double Lat = 0;
    double Lon = 0;
    double Alt = 0;
};

class Provider {
  public:
    virtual ~Provider() = default;
    virtual base::Status Close() = 0;
    virtual base::Status Init() = 0;
    virtual std::string Name() const = 0;
    virtual base::Status Render() = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual void UpdateGSV(const GSVSample& sample) = 0;
    virtual void UpdatePosition(const PositionSample& sample) = 0;
    virtual void UpdateSNR(const std::map<std::string, double>& snr) = 0;
};

// Draws nothing; only the visible flag is kept.
class LegacyProvider final : public Provider {
  public:
    base::Status Close() override { return {}; }
    base::Status Init() override { return {}; }
    std::string Name() const override { return "legacy"; }
    base::Status Render() override { return {}; }
    void SetVisible(bool visible) override;
    void UpdateGSV(const GSVSample&) override {}
    void UpdatePosition(const PositionSample&) override {}
    void UpdateSNR(const std::map<std::string, double>&) override {}

    bool visible() const;

  private:
    mutable std::shared_mutex mu_;
    bool visible_ = true;
};

std::shared_ptr<LegacyProvider> NewLegacyProvider();

}  // namespace korvane::plot
