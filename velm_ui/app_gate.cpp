// The bound object's part of the command gate, the picked files, the command-file generator and
// the update check: each method forwards to the unit that carries the behaviour.
#include "internal/base/json.h"
#include "velm_ui/app.h"
#include "velm_ui/command_files.h"

namespace korvane::velm_ui {

using nlohmann::json;

// Joins the page's JSON calls to the command gate and the picked-file store, and gives both the
// way back into the bound object. addGateMethods checks and converts the arguments, calls the
// typed method and turns its outcome into JSON or an error. The gate reaches the session through
// gateHooks, whose closures read the flags at each call, so a hook never works with an old session
// state.
GateHooks App::gateHooks() {
    GateHooks h;
    h.verified = [this] { return verified_.load(); };
    h.authenticated = [this] { return authenticated_.load(); };
    h.send = [this](const uibridge::Command& c) { return sendCommandWithID(c.ID, c.Action, c.Payload); };
    return h;
}

// Needs opts_.dialogs to be set by the time a dialog opens, not when this function is made.
OpenFileFunc App::openFileDialog() {
    return [this](const OpenFileDialog& d) {
        std::vector<shell::FileFilter> filters;
        for (const auto& f : d.filters) filters.push_back({f.displayName, f.patterns});
        return opts_.dialogs->OpenFile(d.title, filters);
    };
}

void App::clearPendingAfterDisconnect() { gate_.clearPendingAfterDisconnect(); }
void App::clearPendingAfterOwnedCoreExit() { gate_.clearPendingAfterOwnedCoreExit(); }
bool App::firmwareOperationPending() { return gate_.firmwareOperationPending(); }
void App::clearSelectedFiles() { files_.clearSelectedFiles(); }
void App::cleanupTempDir() { files_.cleanupTempDir(); }

SendResult App::SendCommand(std::string_view action, const Payload& payload) {
    return gate_.SendCommand(action, payload);
}

base::Result<std::string> App::SelectCommandFile() { return files_.SelectCommandFile(openFileDialog()); }
base::Result<std::string> App::SelectFirmwareFile() { return files_.SelectFirmwareFile(openFileDialog()); }

base::Result<std::string> App::GenerateCommandFile(const cmdgen::Options& options) {
    // The namespace must be spelled out: the bare name would find this member, which hides the
    // free function.
    return velm_ui::GenerateCommandFile(options);
}

base::Result<UpdateResult> App::CheckForUpdate() {
    base::ContextPtr ctx;
    {
        // Held only while the context pointer is copied, so the check itself does not block
        // whoever needs lifeMu_.
        std::lock_guard lock(lifeMu_);
        ctx = ctx_;
    }
    return velm_ui::CheckForUpdate(ctx, opts_.update);
}

namespace {

// The page's argument `i`, or null when it passed fewer.
const json& arg(const json& args, std::size_t i) {
    // Static because a reference to it is returned. For ["shutdown"], index 1 yields this null.
    static const json none;
    return args.is_array() && i < args.size() ? args[i] : none;
}

base::Result<json> text(const base::Result<std::string>& r) {
    if (!r) return base::fail(r.error());
    return json(*r);
}

}  // namespace

void App::addGateMethods(std::map<std::string, shell::BoundMethod>& m) {
    m["SendCommand"] = [this](const json& args) -> base::Result<json> {
        const json& action = arg(args, 0);
        const json& payload = arg(args, 1);
        // Checked before get_ref, which throws on another type. A payload left out reads as null,
        // passes, and becomes an empty map.
        if (!action.is_string() || !(payload.is_object() || payload.is_null())) {
            return base::failf("SendCommand takes an action text and a payload object");
        }
        SendResult r = SendCommand(action.get_ref<const std::string&>(),
                                   payload.is_null() ? Payload{} : payload.get<Payload>());
        if (!r.status) return base::fail(r.status.error());
        return json(r.id);
    };
    m["SelectCommandFile"] = [this](const json&) { return text(SelectCommandFile()); };
    m["SelectFirmwareFile"] = [this](const json&) { return text(SelectFirmwareFile()); };
    m["GenerateCommandFile"] = [this](const json& args) -> base::Result<json> {
        cmdgen::Options options;
        if (auto st = base::unmarshal(arg(args, 0).dump(), options); !st) return base::fail(st.error());
        return text(GenerateCommandFile(options));
    };
    m["CheckForUpdate"] = [this](const json&) -> base::Result<json> {
        auto r = CheckForUpdate();
        if (!r) return base::fail(r.error());
        return json(*r);
    };
}

}  // namespace korvane::velm_ui
