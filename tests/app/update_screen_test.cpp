// The update screen from a player's seat: the real launcher under Xvfb, updating from a server
// that sends a large file a quarter at a time, watched through screenshots. The bar must move
// with the bytes while the text still counts whole files, fill completely, and stay up until the
// game page has painted, so that no empty window ever shows; then the fade must be seen.
#include "harness.hpp"

#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;

constexpr Rgb page{200, 40, 90};
constexpr Rgb cyan{115, 242, 255};
constexpr Rgb screenBackground{13, 10, 36};
constexpr Rgb track{37, 34, 57}; // white at 0.1 over the screen's background

// WebKit's start-up under Xvfb alone takes a few seconds.
constexpr auto startLimit = 40s;

// The shipped page takes two seconds before it can paint: its first script holds the parser.
// The screen must cover that time.
Files shippedGame() {
    return {{"index.html",
             "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>html, body { margin: 0; "
             "height: 100%; background: rgb(200, 40, 90); }</style>\n<script>const until = "
             "Date.now() + 2000; while (Date.now() < until) {}</script></head><body></body>"
             "</html>\n"}};
}

// The next version adds one large data file.
std::string dataPack() {
    std::string bytes(1 << 20, '\0');
    for (std::size_t at = 0; at < bytes.size(); ++at)
        bytes[at] = static_cast<char>((at * 131) >> 7);
    return bytes;
}

// Serves the next version, sending its data pack in steps that the test lets go one by one:
// a quarter of it at once, then the next half, then the rest, so that each width of the bar is
// seen however slowly the machine starts the launcher. While a step is held a byte goes out now
// and then, so that the download never looks stalled.
class SteppedServer {
  public:
    SteppedServer(const Files& files, std::string pack)
        : gate_(std::make_shared<Gate>()),
          server_([gate = gate_, manifest = manifestJson("2", files),
                   pack = std::move(pack)](ScriptServer::Exchange& exchange) {
              const std::string target = exchange.target();
              if (target == "/version.json") {
                  exchange.send(ScriptServer::response("200 OK", manifest,
                                                       "Content-Type: application/json\r\n"));
                  return;
              }
              if (target != "/data/pack.bin") {
                  exchange.send(ScriptServer::response("404 Not Found", ""));
                  return;
              }
              if (!exchange.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: " +
                                 std::to_string(pack.size()) + "\r\nConnection: close\r\n\r\n"))
                  return;
              const std::size_t ends[] = {pack.size() / 4, pack.size() * 3 / 4, pack.size()};
              std::size_t sent = 0;
              for (int step = 0; step < 3; ++step) {
                  while (!gate->reached(step))
                      if (sent + 1 >= ends[step] || !exchange.send(pack.substr(sent++, 1)) ||
                          !exchange.pause(500ms))
                          return;
                  if (!exchange.send(std::string_view(pack).substr(sent, ends[step] - sent)))
                      return;
                  sent = ends[step];
              }
          }) {}

    std::string origin() const { return server_.origin(); }
    // Lets the next step of the pack go.
    void next() { gate_->open(); }

  private:
    struct Gate {
        std::mutex mutex;
        int opened = 0;
        bool reached(int step) {
            std::lock_guard lock(mutex);
            return opened >= step;
        }
        void open() {
            std::lock_guard lock(mutex);
            ++opened;
        }
    };
    std::shared_ptr<Gate> gate_;
    ScriptServer server_;
};

// The probe lies on the screen's background, off its centred column: it shows the screen, the
// page, or during the fade a mix of the two.
constexpr int probeX = 1000, probeY = 600;

// How far `c` is from the screen's background towards the page, 0 to 1; nothing when it is
// not a mix of the two (an empty window's dark, say).
std::optional<double> towardsPage(Rgb c) {
    const double a = (c.r - screenBackground.r) / double(page.r - screenBackground.r);
    const auto mix = [a](int from, int to) { return from + a * (to - from); };
    if (a < -0.02 || a > 1.02 || std::abs(c.g - mix(screenBackground.g, page.g)) > 6 ||
        std::abs(c.b - mix(screenBackground.b, page.b)) > 6)
        return std::nullopt;
    return std::clamp(a, 0.0, 1.0);
}

// The 360-wide bar is centred on the window's middle column; its top row, found by the cyan
// fill near its leading edge.
constexpr int barLeft = 640 - 180;
std::optional<int> barTop(const Screenshot& shot) {
    for (int y = 150; y < 600; ++y)
        if (shot.at(barLeft + 4, y).near(cyan))
            return y;
    return std::nullopt;
}

// The width of the fill on the bar's middle row.
int fillWidth(const Screenshot& shot, int top) {
    int width = 0;
    while (width < 360 && shot.at(barLeft + width, top + 5).near(cyan, 12))
        ++width;
    return width;
}

// The line of text under the bar, as pixels: it changes only when the count does.
std::vector<Rgb> detailLine(const Screenshot& shot, int top) {
    std::vector<Rgb> pixels;
    for (int y = top + 22; y < top + 50; ++y)
        for (int x = 400; x < 880; ++x)
            pixels.push_back(shot.at(x, y));
    return pixels;
}

bool sameLine(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i].near(b[i], 0))
            return false;
    return true;
}

std::string describe(Rgb c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

TEST(UpdateScreen, TheBarFollowsTheBytesFillsAndTheScreenStaysUntilThePagePaints) {
    Xvfb x;
    Install install(shippedGame());
    Files next = shippedGame();
    next["data/pack.bin"] = dataPack();
    SteppedServer server(next, dataPack());
    Launcher launcher(x, install, server.origin());

    // A quarter of the one file is in: a quarter of the bar fills, and the text reads
    // "0 of 1 files".
    const auto filledTo = [](const Screenshot& s, int top, double share) {
        return std::abs(fillWidth(s, top) - share * 360) <= 6 &&
               s.at(barLeft + 355, top + 5).near(track);
    };
    std::optional<int> top;
    const auto first = waitForScreen(
        x,
        [&](const Screenshot& s) {
            top = barTop(s);
            return top && s.at(probeX, probeY).near(screenBackground) && filledTo(s, *top, 0.25);
        },
        startLimit);
    ASSERT_TRUE(first) << describe(x.screenshot().at(probeX, probeY)) << "\n"
                       << keepScreenshot(x.screenshot(), "update-screen-quarter") << "\n"
                       << launcher.log();
    const auto line = detailLine(*first, *top);

    // Three quarters: the fill has followed the bytes while the count stayed.
    server.next();
    const auto later = waitForScreen(
        x, [&](const Screenshot& s) { return filledTo(s, *top, 0.75); }, 20s);
    ASSERT_TRUE(later) << "the fill stayed at " << fillWidth(x.screenshot(), *top) << " px\n"
                       << launcher.log();
    EXPECT_TRUE(sameLine(detailLine(*later, *top), line)) << "the file count changed mid-file";
    EXPECT_EQ(launcher.log().find("[update] now on"), std::string::npos)
        << "the bar moved only because the file was done";
    server.next();

    // From the end of the update: the full bar on the opaque screen, then a fade into the page;
    // never anything else at the probe, an empty window least of all.
    ASSERT_TRUE(launcher.waitForLog("[update] now on 2", 30s)) << launcher.log();
    // Single pixels, read many times over the 0.35 s of the fade.
    bool fullBar = false, fadeSeen = false, shown = false;
    for (const auto deadline = Clock::now() + 20s; !shown && Clock::now() < deadline;) {
        const Rgb probe = x.pixel(probeX, probeY);
        const auto mix = towardsPage(probe);
        ASSERT_TRUE(mix) << "neither the screen nor the page: " << describe(probe) << "; kept as "
                         << keepScreenshot(x.screenshot(), "update-screen-gap");
        if (*mix < 0.02) {
            fullBar = fullBar || x.pixel(barLeft + 358, *top + 5).near(cyan, 12);
        } else if (*mix < 0.98) {
            EXPECT_TRUE(fullBar) << "the fade began before the bar was full";
            fadeSeen = true;
        } else {
            shown = true;
        }
    }
    ASSERT_TRUE(shown) << "the page never showed\n" << launcher.log();
    EXPECT_TRUE(fullBar);
    EXPECT_TRUE(fadeSeen) << "no frame of the fade was seen";
    const auto after = waitForScreen(
        x, [&](const Screenshot& s) { return s.at(640, *top + 5).near(page); }, 5s);
    EXPECT_TRUE(after) << "the screen stayed";
    EXPECT_EQ(readFile(install.live() / "data/pack.bin"), dataPack());
}

} // namespace
} // namespace vantorix::test
