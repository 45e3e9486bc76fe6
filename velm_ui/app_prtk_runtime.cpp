// The engine runtime behind the bound object's engine hooks.
#include "velm_ui/app.h"
#include "velm_ui/prtk_runtime/prtk_runtime.h"

namespace korvane::velm_ui {

namespace {

class EngineRuntime final : public PrtkRuntime {
  public:
    explicit EngineRuntime(prtk_runtime::RuntimeOptions o) : rt_(std::move(o)) {}
    base::Status Start(const config::PrtkConfig& cfg, Emitter emit) override {
        prtk_runtime::prtkEventEmitter e;
        if (emit) {
            e = [emit = std::move(emit)](std::string_view type, const Payload& p) { (void)emit(type, p); };
        }
        return rt_.Start(cfg, std::move(e));
    }
    void Stop() override { rt_.Stop(); }
    bool Active() const override { return rt_.Active(); }
    base::Status FeedRov(std::string bytes) override { return rt_.FeedRov(std::move(bytes)); }
    base::Status FeedCorr(std::string bytes) override { return rt_.FeedCorr(std::move(bytes)); }

  private:
    prtk_runtime::prtkRuntime rt_;
};

}  // namespace

std::unique_ptr<PrtkRuntime> newPrtkRuntime(prtk_runtime::RuntimeOptions opts) {
    return std::make_unique<EngineRuntime>(std::move(opts));
}

}  // namespace korvane::velm_ui
