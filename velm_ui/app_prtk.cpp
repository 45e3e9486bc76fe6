// The bound object's engine settings methods: the main window opens the settings window, which then
// reads and writes the "prtk" section of app.json and the pos2-* settings of a clas*.conf profile.
// Every method needs the PRTK plugin flag and runs only in the window it belongs to.
#include <filesystem>

#include "internal/base/json.h"
#include "internal/config/clasconf.h"
#include "velm_ui/app.h"
#include "velm_ui/prtk_settings.h"

namespace korvane::velm_ui {

namespace fs = std::filesystem;
using nlohmann::json;

base::Status App::OpenPrtkSettings() {
    if (settingsMode_ || !settingsWindow_) {
        return base::failf("PRTK settings can only be opened from the main window");
    }
    // The engine is reconfigured only between sessions: the running one keeps its settings.
    if (deviceConnected_.load()) return base::failf("disconnect the device before opening PRTK settings");
    if (auto st = requirePrtkPlugin(configPath()); !st) return st;
    auto opened = settingsWindow_->Open();
    if (!opened) return base::fail(opened.error());
    return {};
}

base::Result<config::PrtkConfig> App::LoadPrtkSettings() {
    if (!settingsMode_) return base::failf("PRTK settings are available only in the settings window");
    if (auto st = requirePrtkPlugin(configPath()); !st) return base::fail(st.error());
    auto cfg = config::LoadPrtkConfig(configPath());
    if (!cfg) return base::fail(cfg.error());
    cfg->Output1 = maskPrtkOutput(cfg->Output1);
    cfg->Output2 = maskPrtkOutput(cfg->Output2);
    cfg->OutputRTCM3 = maskPrtkOutput(cfg->OutputRTCM3);
    return cfg;
}

base::Status App::SavePrtkSettings(config::PrtkConfig cfg) {
    if (!settingsMode_) return base::failf("PRTK settings are available only in the settings window");
    const std::string path = configPath();
    // A file that cannot be read is a refused save, told to the main window as a failed write is; what
    // the operator typed wrong is the form's alone.
    auto flags = config::LoadPluginConfig(path);
    if (!flags) {
        reportAppConfigSave(path, base::fail(flags.error()));
        return base::fail(flags.error());
    }
    if (!flags->Prtk) return base::failf("PRTK plugin is unavailable");
    // The page saw masked logins; what it sends back unchanged is the stored address.
    auto stored = config::LoadPrtkConfig(path);
    const config::PrtkConfig old = stored ? *stored : config::PrtkConfig{};
    struct Output {
        std::string_view label;
        std::string& value;
        const std::string& stored;
    };
    const Output outputs[] = {
        {"output 1", cfg.Output1, old.Output1},
        {"output 2", cfg.Output2, old.Output2},
        {"RTCM3 output", cfg.OutputRTCM3, old.OutputRTCM3},
    };
    for (const Output& o : outputs) {
        auto value = unmaskPrtkOutput(o.value, o.stored);
        if (!value) return base::fail(base::wrap(o.label, value.error()));
        o.value = std::move(*value);
    }
    // The stored rules first, so that their messages stand as they are; then what the engine needs.
    cfg = config::trimPrtkConfig(std::move(cfg));
    if (auto st = config::ValidatePrtkConfig(cfg); !st) return st;
    if (auto st = checkPrtkSettingsUsable(cfg); !st) return st;
    base::Status saved = config::SavePrtkConfig(path, std::move(cfg));
    reportAppConfigSave(path, saved);
    return saved;
}

base::Result<std::vector<config::PrtkPos2Setting>> App::LoadPrtkPos2Settings(const std::string& profile) {
    if (!settingsMode_) return base::failf("PRTK configuration is available only in the settings window");
    if (auto st = requirePrtkPlugin(configPath()); !st) return base::fail(st.error());
    return config::LoadPrtkPos2Settings(profile);
}

base::Status App::SavePrtkPos2Settings(const std::string& profile,
                                       const std::vector<config::PrtkPos2Setting>& settings) {
    if (!settingsMode_) return base::failf("PRTK configuration is available only in the settings window");
    if (auto st = requirePrtkPlugin(configPath()); !st) return st;
    return config::SavePrtkPos2Settings(profile, settings);
}

base::Result<std::string> App::SelectPrtkPath(std::string_view kind) {
    if (!settingsMode_) return base::failf("PRTK file selection is available only in the settings window");
    if (auto st = requirePrtkPlugin(configPath()); !st) return base::fail(st.error());
    const PrtkPathSelector* sel = prtkPathSelector(kind);
    if (sel == nullptr) return base::failf("unsupported PRTK file selector");
    const std::string title(sel->title);
    auto chosen = sel->save ? opts_.dialogs->SaveFile(title, "", sel->filters)
                            : opts_.dialogs->OpenFile(title, sel->filters);
    if (!chosen || chosen->empty()) return chosen;
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(*chosen), ec);
    if (ec) return base::failf("unable to resolve selected path");
    return abs.lexically_normal().string();
}

namespace {

const json& arg(const json& args, std::size_t i) {
    static const json none;
    return args.is_array() && i < args.size() ? args[i] : none;
}

// The page's argument `i` decoded into `out` with the JSON rules of the stored records.
template <class T>
base::Status decodeArg(const json& args, std::size_t i, T& out, std::string_view method) {
    const json& a = arg(args, i);
    if (a.is_null()) return base::failf("{}: missing argument {}", method, i + 1);
    return base::unmarshal(a.dump(), out);
}

base::Result<json> encoded(const auto& value) {
    auto text = base::marshal(value);
    if (!text) return base::fail(text.error());
    return json::parse(*text);
}

base::Result<json> unit(const base::Status& st) {
    if (!st) return base::fail(st.error());
    return json(nullptr);
}

}  // namespace

void App::addPrtkSettingsMethods(std::map<std::string, shell::BoundMethod>& m) {
    m["OpenPrtkSettings"] = [this](const json&) { return unit(OpenPrtkSettings()); };
    m["LoadPrtkSettings"] = [this](const json&) -> base::Result<json> {
        auto cfg = LoadPrtkSettings();
        if (!cfg) return base::fail(cfg.error());
        return encoded(*cfg);
    };
    m["SavePrtkSettings"] = [this](const json& args) -> base::Result<json> {
        config::PrtkConfig cfg;
        if (auto st = decodeArg(args, 0, cfg, "SavePrtkSettings"); !st) return base::fail(st.error());
        return unit(SavePrtkSettings(std::move(cfg)));
    };
    m["LoadPrtkPos2Settings"] = [this](const json& args) -> base::Result<json> {
        std::string profile;
        if (auto st = decodeArg(args, 0, profile, "LoadPrtkPos2Settings"); !st) return base::fail(st.error());
        auto list = LoadPrtkPos2Settings(profile);
        if (!list) return base::fail(list.error());
        return encoded(*list);
    };
    m["SavePrtkPos2Settings"] = [this](const json& args) -> base::Result<json> {
        std::string profile;
        std::vector<config::PrtkPos2Setting> settings;
        if (auto st = decodeArg(args, 0, profile, "SavePrtkPos2Settings"); !st) return base::fail(st.error());
        if (auto st = decodeArg(args, 1, settings, "SavePrtkPos2Settings"); !st)
            return base::fail(st.error());
        return unit(SavePrtkPos2Settings(profile, settings));
    };
    m["SelectPrtkPath"] = [this](const json& args) -> base::Result<json> {
        std::string kind;
        if (auto st = decodeArg(args, 0, kind, "SelectPrtkPath"); !st) return base::fail(st.error());
        auto path = SelectPrtkPath(kind);
        if (!path) return base::fail(path.error());
        return json(*path);
    };
}

}  // namespace korvane::velm_ui
