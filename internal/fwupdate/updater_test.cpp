#include "internal/fwupdate/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>

#include "internal/fwupdate/receiver_sim_test.h"
#include "tests/support/test_files.h"

namespace korvane::fwupdate {

// Reaches the transfer alone, for a peer that is already waiting in YMODEM receive.
class ModemUpdaterTestPeer {
  public:
    static bool ymodemTransfer(ModemUpdater& u, std::span<const std::uint8_t> image) {
        return u.ymodemTransfer(image);
    }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::ReceiverRecord;
using testing::ReceiverScript;
using testing::ReceiverSim;
using testing::versionPayload;
using testing::zodFrame;

Bytes randomImage(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

Bytes padded(Bytes image) {
    image.resize((image.size() + 1023) / 1024 * 1024, 0);
    return image;
}

Bytes versionReply(std::string_view sw, std::string_view hw, std::uint8_t pad = ' ') {
    return zodFrame(0x0A, 0x04, versionPayload(sw, hw, pad));
}

UpdaterTimings fastTimings() {
    UpdaterTimings t;
    t.pollPause = t.nmeaPause = t.versionSettle = t.startSettle = t.baudCommandWait = t.settle =
        t.retryPause = t.eotPause = 1ms;
    t.ownReadTimeout = 50ms;
    return t;
}

// The receiver's serial adapter: the updater works on the slave side of a pseudo-terminal, the
// simulated receiver (or a real YMODEM program) on the master side.
class UpdaterIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[128];
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        name_ = name;
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        // Each answer of the simulated receiver gets ten reads of this time-out: half a second, which
        // a loaded machine's scheduling does not use up, where 10 ms reads left it a tenth of that.
        auto port = serialx::Open(name_, 115200, false, false, false, 50ms);
        ASSERT_TRUE(port) << port.error().message();
        port_ = std::move(*port);
    }
    void TearDown() override {
        sim_.reset();
        if (port_) (void)port_->close();
        ::close(master_);
        ::close(slave_);
    }

    void startReceiver(ReceiverScript script) {
        sim_ = std::make_unique<ReceiverSim>(master_, std::move(script));
    }

    std::unique_ptr<ModemUpdater> updater(int baudNew = 0, bool verify = false, bool handOver = true,
                                          bool debug = false) {
        auto u = NewModemUpdater(name_, 115200, baudNew, debug, verify);
        if (handOver) u->setPort(port_.get());
        u->setTimings(fastTimings());
        u->setConsole([this](std::string_view s) { console_ += s; });
        u->setProcessLog([this](std::string_view s) { log_.emplace_back(s); });
        u->setOnProgress([this](int p) { progress_.push_back(p); });
        return u;
    }

    speed_t slaveSpeed() {
        termios tio{};
        ::tcgetattr(slave_, &tio);
        return ::cfgetospeed(&tio);
    }

    bool consoleHas(std::string_view s) const { return console_.find(s) != std::string::npos; }

    int master_ = -1, slave_ = -1;
    std::string name_;
    std::unique_ptr<serialx::SerialPort> port_;
    std::unique_ptr<ReceiverSim> sim_;
    std::string console_;
    std::vector<std::string> log_;
    std::vector<int> progress_;
};

TEST_F(UpdaterIntegrationTest, UploadsAndVerifiesTheNewVersion) {
    const Bytes image = randomImage(2049);
    startReceiver({.versionReply = versionReply("1.0.0", "HW-A"),
                   .versionReplyAfterUpdate = versionReply("2.0.0", "HW-A", 0)});
    auto u = updater(115200, /*verify=*/true);
    u->SetTargetVersion("2.0.0", "HW-A");

    ASSERT_EQ(u->UpdateFirmware(image), kUpdateOK) << console_;
    // The last NMEA frames may still be on their way to the receiver.
    auto rec = sim_->waitFor([](const ReceiverRecord& r) { return r.frames.size() >= 17; });
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
    EXPECT_EQ(rec.fileName, "firmware.bin");
    EXPECT_EQ(rec.sizeText, "2049");
    EXPECT_EQ(rec.data, padded(image));
    EXPECT_EQ(rec.blockNumbers, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rec.eots, 2);
    EXPECT_TRUE(rec.batchEnded);
    EXPECT_EQ(progress_, (std::vector<int>{1, 50, 100, 100}));
    EXPECT_EQ(u->GetNewVersion(), (std::pair<std::string, std::string>{"2.0.0", "HW-A"}));
    EXPECT_EQ(slaveSpeed(), speed_t(B115200));  // back at the requested rate after the transfer

    // What the receiver saw outside YMODEM, in order: query, baud switch, update mode, NMEA off,
    // query, GGA and RMC on.
    std::vector<Bytes> frames;
    for (const auto& f : rec.frames) frames.push_back(zodFrame(f.group, f.id, f.payload));
    std::vector<Bytes> want = {ModemUpdater::cmdGetVersion, ModemUpdater::cmdBaud460800,
                               ModemUpdater::cmdFwUpdate};
    want.insert(want.end(), ModemUpdater::cmdNmeaOff.begin(), ModemUpdater::cmdNmeaOff.end());
    want.push_back(ModemUpdater::cmdGetVersion);
    want.insert(want.end(), ModemUpdater::cmdNmeaOn.begin(), ModemUpdater::cmdNmeaOn.end());
    EXPECT_EQ(frames, want);

    std::string bar50;
    for (int i = 0; i < 10; ++i) bar50 += "\u2588";
    bar50 += std::string(10, ' ');
    const std::string dev = "[" + name_ + "] ";
    for (const std::string& line : {
             "Starting upgrade...\n"
             "Getting current version...\n" +
                 dev +
                 "get version\n"
                 "Current version: HW-A\n" +
                 dev + "set baudrate to 460800\n" + dev + "enter firmware update mode\n",
             "\r" + dev + "[" + bar50 + "] 50%\x1B[K",
             "\n" + dev + "Firmware update completed\n" + dev + "set baudrate to 115200\n",
         }) {
        EXPECT_TRUE(consoleHas(line)) << line;
    }
    EXPECT_TRUE(log_.empty());
}

TEST_F(UpdaterIntegrationTest, VersionCheckComparesTrimmedTextsExactly) {
    struct Case {
        std::string targetSW, targetHW;
        Bytes reply;
        int want;
    };
    const Case cases[] = {
        {"", "", versionReply("V1.2.3", "AB1"), kUpdateOK},
        {"V1.2.3", "AB1", versionReply("V1.2.3", "AB1", 0), kUpdateOK},  // zero padding is trimmed
        {"1.2", "", versionReply("V1.2.3", "AB1"), kUpdateFailed},       // not a substring test
        {"", "ab", versionReply("V1.2.3", "AB1"), kUpdateFailed},
        {"V1.2.3", "", {}, kUpdateNoVersion},
    };
    for (const auto& c : cases) {
        startReceiver({.versionReply = versionReply("1", "AB1"), .versionReplyAfterUpdate = c.reply});
        auto u = updater(0, /*verify=*/true);
        u->SetTargetVersion(c.targetSW, c.targetHW);
        EXPECT_EQ(u->UpdateFirmware(randomImage(10)), c.want) << c.targetSW << "/" << c.targetHW;
        if (c.want == kUpdateNoVersion) {
            // The outputs stay off: no NMEA "on" frame was sent.
            for (const auto& f : sim_->record().frames) EXPECT_FALSE(f.id == 0x01 && f.payload.back() == 1);
            EXPECT_EQ(u->GetNewVersion(), (std::pair<std::string, std::string>{"--", "--"}));
        }
        sim_.reset();
        (void)port_->resetInputBuffer();
    }
}

TEST_F(UpdaterIntegrationTest, EmptyImageSendsOnlyTheHeaderAndTheEnd) {
    startReceiver({.versionReply = versionReply("1", "H")});
    auto u = updater(-1);
    ASSERT_EQ(u->UpdateFirmware({}), kUpdateOK) << console_;
    auto rec = sim_->waitFor([](const ReceiverRecord& r) { return r.batchEnded; });
    EXPECT_EQ(rec.sizeText, "0");
    EXPECT_TRUE(rec.blockNumbers.empty());
    EXPECT_TRUE(rec.batchEnded);
    EXPECT_EQ(progress_, (std::vector<int>{100}));
    EXPECT_EQ(slaveSpeed(), speed_t(B460800));  // no later rate asked for: stays at the transfer rate
    EXPECT_EQ(u->GetNewVersion(), (std::pair<std::string, std::string>{"--", "--"}));
}

TEST_F(UpdaterIntegrationTest, BlockNumbersWrapAndRequestsAfterTheHeaderAckAreKept) {
    // 257 blocks and one byte: numbers run 1..255, 0, 1, 2. The receiver answers block 0 with
    // ACK and "C" in separate writes here; the other tests send them together.
    const Bytes image = randomImage(257 * 1024 + 1, 7);
    startReceiver({.versionReply = versionReply("1", "H"), .ackAndRequestTogether = false});
    auto u = updater(460800);
    ASSERT_EQ(u->UpdateFirmware(image), kUpdateOK) << console_;
    auto rec = sim_->record();
    ASSERT_EQ(rec.blockNumbers.size(), 258u);
    EXPECT_EQ(rec.blockNumbers[254], 255);
    EXPECT_EQ(rec.blockNumbers[255], 0);
    EXPECT_EQ(rec.blockNumbers[257], 2);
    EXPECT_EQ(rec.data, padded(image));
    EXPECT_EQ(slaveSpeed(), speed_t(B460800));
}

TEST_F(UpdaterIntegrationTest, NakedBlocksAreRetriedUpToFiveTimes) {
    const Bytes image = randomImage(3000);
    {
        startReceiver({.versionReply = versionReply("1", "H"), .naks = {{2, 4}}});
        auto u = updater();
        EXPECT_EQ(u->UpdateFirmware(image), kUpdateOK) << console_;
        EXPECT_EQ(sim_->record().data, padded(image));
        sim_.reset();
    }
    console_.clear();
    startReceiver({.versionReply = versionReply("1", "H"), .naks = {{2, 5}}});
    auto u = updater();
    EXPECT_EQ(u->UpdateFirmware(image), kUpdateFailed);
    EXPECT_TRUE(consoleHas("] Failed to send packet 2 after 5 retries\n")) << console_;
    EXPECT_FALSE(sim_->record().batchEnded);
}

TEST_F(UpdaterIntegrationTest, OnlyAnAckOfTheClosingBlockEndsTheBatch) {
    // The receiver's ACK of the second EOT is still pending when the closing block goes out; it
    // must not count as the closing block's ACK.
    startReceiver({.versionReply = versionReply("1", "H"), .ackClosingBlock = false});
    auto u = updater();
    // Give the receiver time to answer the EOTs before the closing block, as the real pause does;
    // with the 1 ms test pause a loaded machine delivers that answer only afterwards.
    UpdaterTimings t = fastTimings();
    t.eotPause = 200ms;
    u->setTimings(t);
    EXPECT_EQ(u->UpdateFirmware(randomImage(100)), kUpdateFailed);
    EXPECT_TRUE(sim_->record().batchEnded);
    EXPECT_TRUE(consoleHas("ymodem response timeout: expected 0x06 after 10 retries\n")) << console_;
}

TEST_F(UpdaterIntegrationTest, SilentReceiverFailsTheTransferAfterTheWarning) {
    startReceiver({.ymodem = false});
    auto u = updater();
    EXPECT_EQ(u->UpdateFirmware(randomImage(100)), kUpdateFailed);
    EXPECT_EQ(
        log_,
        (std::vector<std::string>{"Warning: failed to get current version: failed to get version info"}));
    EXPECT_TRUE(consoleHas("ymodem response timeout: expected 0x43 after 32 retries\n")) << console_;
    EXPECT_TRUE(consoleHas("] wait ymodem response timeout\n"));
    EXPECT_EQ(slaveSpeed(), speed_t(B460800));  // left where the sequence stopped
}

TEST_F(UpdaterIntegrationTest, BootLoaderIsReportedButUpdatedAllTheSame) {
    Bytes boot = versionPayload("", "");
    std::string_view marker = "FB03BOOT";
    std::copy(marker.begin(), marker.end(), boot.begin() + 12);  // straddles the two texts
    startReceiver({.versionReply = zodFrame(0x0A, 0x04, boot)});
    auto u = updater();
    auto v = u->GetVersion();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "boot mode, please enter boot mode");
    EXPECT_EQ(u->UpdateFirmware(randomImage(5)), kUpdateOK) << console_;
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "Warning: failed to get current version: boot mode, please enter boot mode"}));
}

TEST_F(UpdaterIntegrationTest, VersionQueryFindsTheReplyAmongOtherBytes) {
    Bytes bad = versionReply("9.9.9", "BAD");
    bad[10] ^= 0xFF;  // checksum no longer matches
    Bytes reply = {0x00, 0x13, 0xF1};
    for (const Bytes& part :
         {zodFrame(0x06, 0x40, {0x00}), bad, zodFrame(0x0A, 0x04, Bytes(16, 'x')),
          zodFrame(0x05, 0x01, {0x0A, 0x04}), versionReply(" \t1.4.2\r\n", "ORLO R2", 0)}) {
        reply.insert(reply.end(), part.begin(), part.end());
    }
    startReceiver({.versionReply = reply});
    auto u = updater(0, false, true, /*debug=*/true);
    auto v = u->GetVersion();
    ASSERT_TRUE(v) << v.error().message() << "\n" << console_;
    EXPECT_EQ(*v, (std::map<std::string, std::string>{{"sw_version", "1.4.2"}, {"hw_version", "ORLO R2"}}));
    EXPECT_TRUE(consoleHas("DEBUG: ignoring control response: GroupID=0x06, SubID=0x40\n"));
    EXPECT_TRUE(consoleHas("DEBUG: bad payload length: expected 32 bytes, got 16\n"));
    EXPECT_TRUE(consoleHas("DEBUG: failed to parse ZOD message, dropping one byte: checksum error"));
    EXPECT_TRUE(consoleHas("DEBUG: not a version response: GroupID=0x05, SubID=0x01\n"));
    EXPECT_TRUE(consoleHas("] get version\n"));
}

TEST_F(UpdaterIntegrationTest, ShortVersionReplyAloneIsNoVersion) {
    startReceiver({.versionReply = zodFrame(0x0A, 0x04, Bytes(16, '1'))});
    auto v = updater()->GetVersion();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "failed to get version info");
}

TEST_F(UpdaterIntegrationTest, OpensAndClosesItsOwnPortWhenNoneIsHandedOver) {
    port_.reset();  // the device is free for the updater
    startReceiver({.versionReply = versionReply("1", "H")});
    auto u = updater(0, false, /*handOver=*/false);
    EXPECT_EQ(u->UpdateFirmware(randomImage(1500)), kUpdateOK) << console_;
    EXPECT_TRUE(sim_->waitFor([](const ReceiverRecord& r) { return r.batchEnded; }).batchEnded);
    EXPECT_EQ(u->SetBaudRate(9600).error().message(), "port not open");  // closed and forgotten

    auto missing = NewModemUpdater("/dev/korvane-no-such-port", 115200, 0, false, false);
    missing->setConsole([](std::string_view) {});
    missing->setProcessLog([this](std::string_view s) { log_.emplace_back(s); });
    EXPECT_EQ(missing->UpdateFirmware(randomImage(10)), kUpdateOpenFailed);
    EXPECT_EQ(log_.back(),
              "Failed to open port: failed to open port: open /dev/korvane-no-such-port: No such "
              "file or directory");
}

// An independent YMODEM receiver: lrzsz's rb on the far side of the pseudo-terminal.
TEST_F(UpdaterIntegrationTest, LrzszReceivesTheImageByteForByte) {
    if (::access("/usr/bin/rb", X_OK) != 0) GTEST_SKIP() << "lrzsz (rb) is not installed";
    std::string dirTemplate = (fs::temp_directory_path() / "fwupdate-rb-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dirTemplate.data()), nullptr);
    const fs::path dir = dirTemplate;
    const fs::path logPath = dir / "rb.log";

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, master_, 0);
    posix_spawn_file_actions_adddup2(&fa, master_, 1);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // Six -v: rb logs each read it starts ("Calling read: alarm=<seconds> ...") and what it returned.
    const char* argv[] = {"rb", "--ymodem", "-vvvvvv", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/rb", &fa, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    // rb discards its pending input right after each byte it sends (every request, ACK and NAK), so
    // a block that comes back before that discard is lost. The sender sends a data block again when
    // it is not acknowledged, but the header block only once, as in the field. So the transfer starts
    // when rb's log says it is in the ten-second read for the header, which it starts only after the
    // discard that follows its request: whatever is sent from then on, rb reads. Its request is
    // waiting for the sender in the meantime.
    int status = 0;
    bool exited = false;
    for (;;) {
        const std::string log = testsupport::readFile(logPath);
        const std::string last = log.substr(log.rfind('\n') + 1);  // the whole log while it has no newline
        if (last.starts_with("Calling read: alarm=10 ") && !last.contains("Read returned")) break;
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        ASSERT_FALSE(exited) << "rb ended before it asked for a file\nrb: " << log;
        std::this_thread::sleep_for(5ms);
    }

    const Bytes image = randomImage(5 * 1024 + 300, 3);
    auto u = updater();
    auto timings = fastTimings();
    // Each answer gets ten polls, 2.5 s: rb answers a block as soon as it has read it, and a data
    // block that rb discarded is sent again well within the 5 s rb waits for it before it drains
    // the line for a second and asks again (a repeat sent during that drain would be drained too).
    timings.pollPause = 240ms;
    // rb takes an EOT only after a second of silence; 3 s leaves it that second even when it reads
    // the first EOT late, and puts the closing block a second clear of the discards that follow
    // rb's answers to the EOTs.
    timings.eotPause = 3s;
    u->setTimings(timings);
    const bool ok = ModemUpdaterTestPeer::ymodemTransfer(*u, image);
    // rb ends once it has acknowledged the closing block. It may end without that ACK reaching the
    // sender, or miss the closing block and wait for another file; by then the file is complete. So
    // the sender's verdict is not asserted, nor that rb ended; what rb received and, if it ended by
    // itself, how, are.
    for (int i = 0; i < 300 && !exited; ++i) {
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(10ms);
    }
    if (!exited) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
    const std::string rbLog = testsupport::readFile(logPath);
    EXPECT_TRUE(consoleHas("Firmware update completed\n")) << console_ << "\nrb: " << rbLog;
    if (!ok) std::cerr << "note: closing block not acknowledged by rb\n";
    if (exited) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rbLog;
    }
    EXPECT_EQ(testsupport::readBytes(dir / "firmware.bin"), image) << rbLog;
    // The closing block ended the batch rather than starting a second file.
    std::size_t files = 0;
    for (auto at = rbLog.find("Receiving: "); at != std::string::npos; at = rbLog.find("Receiving: ", at + 1))
        ++files;
    EXPECT_EQ(files, 1u) << rbLog;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::fwupdate
