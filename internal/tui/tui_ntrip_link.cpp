// NTRIP work started and stopped with the receiver link: the client loop each new link runs after a
// short wait, and the caster upload of the "ntripserver" section. The client session itself and the
// upload's protocol live elsewhere; this is only when they run.
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/textlog.h"
#include "internal/config/config.h"
#include "internal/config/path.h"
#include "internal/logger/logger.h"
#include "internal/stream/ntripsvr.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_ntrip.h"

namespace korvane::tui {

App::NtripLoopSlot App::reserveNtripLoopLocked() {
    // The previous session's cancel function takes no lock of the App.
    if (ntrip_.cancel) ntrip_.cancel();
    // With no link context the client has nothing to serve; a cancelled child ends it at once.
    auto [c, cancelFn] = base::withCancel(link_.ctx ? link_.ctx : base::background());
    if (!link_.ctx) cancelFn();
    ntrip_.cancel = cancelFn;
    return NtripLoopSlot{c, cancelFn, ++ntrip_.gen};
}

void App::startNtripLoop(NtripLoopSlot slot) {
    const base::ContextPtr nctx = slot.ctx;
    const base::CancelFunc ncancel = slot.cancel;
    const std::uint64_t gen = slot.gen;
    struct Exit {
        App* app;
        std::uint64_t gen;
        base::CancelFunc cancel;
        ~Exit() {
            {
                std::lock_guard lock(app->mu);
                if (app->ntrip_.gen == gen) app->ntrip_.cancel = nullptr;
            }
            cancel();
        }
    } exit{this, gen, ncancel};

    guardNtripTask("NTRIP loop", [&] {
        base::plogf("NTRIP: startNtripLoop started, waiting {}...",
                    base::formatDuration(options_.ntripStartWait));
        if (!base::waitFor(nctx, options_.ntripStartWait)) {
            base::plog("NTRIP: startNtripLoop cancelled during wait");
            return;
        }
        bool connected;
        {
            std::lock_guard lock(mu);
            connected = link_.isConnected;
        }
        if (!connected) {
            base::plog("NTRIP: Skipped. Device disconnected during wait");
            return;
        }
        const std::string path = config::AppConfigPath();
        base::plogf("NTRIP: loading config from {}", path);
        auto loaded = config::LoadBaseConfig(path);
        if (!loaded) {
            base::plogf("NTRIP: Skipped. app.json ntrip config not found at {}: {}", path, loaded.error());
            publishBridgeEvent("ntrip.status",
                               ntripStatusPayload("skipped", {}, {}, "app.json ntrip config not found"));
            return;
        }
        auto& client = loaded->NtripClient;
        base::plogf("NTRIP: config loaded — enabled={} auto_connect={} host={} port={} mount={}",
                    client.Enabled, client.AutoConnect, client.BaseURL, client.Port, client.Mountpoint);
        if (slot.resume) {
            // The client ran before the link paused, perhaps started by hand with auto_connect or
            // enabled off: it runs again as it ran. Only this session's copy changes.
            base::plog("NTRIP: resuming the client that ran before the link paused");
            client.Enabled = true;
        } else if (!client.Enabled) {
            base::plog("NTRIP: Skipped. enabled=false in config");
            publishBridgeEvent("ntrip.status", ntripStatusPayload("skipped", {}, {}, "disabled in config"));
            return;
        }
        if (!slot.resume && !client.AutoConnect) {
            base::plog("NTRIP: Skipped. auto_connect=false in config");
            publishBridgeEvent("ntrip.status",
                               ntripStatusPayload("skipped", {}, {}, "auto_connect disabled"));
            return;
        }
        {
            std::lock_guard lock(mu);
            if (ntrip_.gen == gen) ntrip_.startedGen = gen;
        }
        if (!slot.resume) base::plog("NTRIP: auto_connect=true, starting session...");
        runNtripSession(nctx, *loaded, gen);
    });
}

void App::stopNtripLoop() {
    base::CancelFunc c;
    {
        std::lock_guard lock(mu);
        c = ntrip_.cancel;
    }
    if (c) c();
}

void App::startNtripSvr() {
    NtripServerSection s;
    {
        std::lock_guard lock(mu);
        s = appCfg.NtripServer;
    }
    if (!s.Enabled) return;
    // These lines also go to run.log: the upload has no page, so that is where its user looks.
    if (s.Host.empty() || s.Mountpoint.empty()) {
        base::plog("ntripsvr: enabled but host or mountpoint not configured");
        logger::Logf("ntripsvr: enabled but host or mountpoint not configured");
        return;
    }
    // The error texts name the fields at fault, never their values, so they are safe to log.
    base::Result<std::unique_ptr<stream::NtripSvr>> opened =
        s.Port > 65535 ? base::failf("ntripsvr: invalid port {}", s.Port)
                       : stream::OpenNtripSvr(stream::NtripSvrConfig{
                             .host = s.Host,
                             .port = s.Port <= 0 ? 2101 : static_cast<int>(s.Port),
                             .mountpoint = s.Mountpoint,
                             .user = s.User,
                             .password = s.Password,
                         });
    if (!opened) {
        base::plogf("ntripsvr: OpenNtripSvr error: {}", opened.error());
        logger::Logf("ntripsvr: OpenNtripSvr error: {}", opened.error());
        return;
    }
    std::shared_ptr<stream::NtripSvr> svr = std::move(*opened);
    std::shared_ptr<stream::NtripSvr> previous;
    {
        std::lock_guard lock(mu);
        previous = std::exchange(ntrip_.svr, svr);
    }
    if (previous) previous->Close();
    base::plogf("ntripsvr: started — uploading to {}", svr->Addr());
    logger::Logf("ntripsvr: started — uploading to {}", svr->Addr());
}

void App::stopNtripSvr() {
    std::shared_ptr<stream::NtripSvr> svr;
    {
        std::lock_guard lock(mu);
        svr = std::exchange(ntrip_.svr, nullptr);
    }
    if (!svr) return;
    svr->Close();
    base::plogf("ntripsvr: stopped (outBytes={})", svr->OutBytes());
    logger::Logf("ntripsvr: stopped (outBytes={})", svr->OutBytes());
}

}  // namespace korvane::tui
