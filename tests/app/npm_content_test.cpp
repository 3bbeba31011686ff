// Real game content from the npm registry, run in the launcher as a game ships it: a save made
// with localforage in IndexedDB as each way out hides the page, which the next launch reads back;
// howler's sound, which waits for the player's first click unless the build allows autoplay;
// and a phaser scene that renders with WebGL, runs its loop and keeps its progress across a
// relaunch. Packages are fetched once into the build tree; the tests skip when the registry
// cannot be reached. Each page reports what it found to nginx.
#include "harness.hpp"
#include "nginx.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto startLimit = 40s;
constexpr Rgb ready{30, 120, 200};

// A page that loads `libraries` (file names in the game) and runs `script`, with paint(r, g, b)
// to colour the page and report(text) to send text to `server`.
std::string page(const std::string& server, const std::vector<std::string>& libraries,
                 const std::string& script) {
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>html, body { "
                       "margin: 0; height: 100%; background: rgb(0, 0, 0); }</style>";
    for (const auto& library : libraries)
        html += "<script src=\"" + library + "\"></script>";
    return html + "</head>\n<body><script>\nconst server = '" + server + "';\n" + R"js(
const report = (text) =>
  fetch(`${server}/report?${encodeURIComponent(text)}`, { mode: 'no-cors' });
const paint = (r, g, b) => { document.body.style.background = `rgb(${r}, ${g}, ${b})`; };
)js" + script +
           "</script></body></html>\n";
}

bool pageIs(const Screenshot& s, Rgb colour) {
    return s.at(1000, 600).near(colour) && s.at(400, 650).near(colour);
}

// Waits for the page to paint `colour`, then for the launcher's window; its id, or nothing.
std::optional<std::string> waitForPage(const Xvfb& x, Rgb colour) {
    if (!waitForScreen(
            x, [colour](const Screenshot& s) { return pageIs(s, colour); }, startLimit))
        return std::nullopt;
    const auto windows = waitForWindows(x, 1, 5s);
    if (!windows)
        return std::nullopt;
    return windows->front();
}

// The game keeps its saves in IndexedDB through localforage. Each launch reports what it finds
// and paints the page; as the page is hidden it saves the player's progress, as games are told
// to, and "x" is the game's own Quit, window.close(). The save is asynchronous: the launcher
// must let it finish before the page is left, which freezes it in the back/forward cache or
// ends it.
const std::string localforageGame = R"js(
localforage.config({ name: 'game', storeName: 'saves' });
(async () => {
  try {
    await localforage.setDriver(localforage.INDEXEDDB);
    const progress = await localforage.getItem('progress');
    report(JSON.stringify({ driver: localforage.driver(), progress }));
    const launch = progress ? progress.launch + 1 : 1;
    addEventListener('keydown', (event) => {
      if (event.key === 'x') window.close();
    });
    addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden')
        localforage.setItem('progress', { launch, level: 3, items: ['map', 'lantern'] });
    });
    paint(30, 120, 200);
  } catch (error) {
    report(`failed: ${error}`);
  }
})();
)js";

// Each way out keeps the save that the page starts as it is hidden, and the next launch, on the
// same origin and storage, reads it back through localforage.
TEST(NpmContent, ALocalforageSaveStartedOnEachWayOutIsReadBackByTheNextLaunch) {
    std::string why;
    const auto package = npmPackage("localforage", "1.10.0", why);
    if (!package)
        GTEST_SKIP() << why;
    const std::string library = readFile(*package / "dist/localforage.min.js");

    for (const WayOut& way : waysOut()) {
        SCOPED_TRACE(way.name);
        Xvfb x;
        Child manager({"openbox", "--sm-disable"}, {x.environment()});
        Nginx nginx;
        Install install(
            {{"index.html", page(nginx.origin(), {"localforage.min.js"}, localforageGame)},
             {"localforage.min.js", library}});
        {
            Launcher launcher(x, install, std::nullopt);
            const auto first = pageReport(nginx.accessLog(), 0, startLimit);
            ASSERT_TRUE(first) << launcher.log();
            EXPECT_EQ(*first, R"({"driver":"asyncStorage","progress":null})");
            const auto window = waitForPage(x, ready);
            ASSERT_TRUE(window) << launcher.log();
            ASSERT_TRUE(way.leave(x, launcher, *window));
            EXPECT_EQ(launcher.wait(10s), 0) << launcher.log();
        }
        Launcher next(x, install, std::nullopt, "next");
        const auto found = pageReport(nginx.accessLog(), 1, startLimit);
        ASSERT_TRUE(found) << "the next launch reported nothing\n" << next.log();
        EXPECT_EQ(*found, R"({"driver":"asyncStorage",)"
                          R"("progress":{"launch":1,"level":3,"items":["map","lantern"]}})");
    }
}

// howler plays through Web Audio. Its AudioContext waits for the player's first click or key in
// a default build, and howler holds the sound back until then; a build with VANTORIX_AUTOPLAY
// (scripts/test builds the launcher in build-isolated/ with it) plays it at once. The page asks
// for the sound as soon as it is loaded and paints; a second and a half later it reports the
// context's state and whether the sound started. It reports again when the sound starts.
TEST(NpmContent, AHowlerSoundWaitsForTheFirstClickUnlessTheBuildAllowsAutoplay) {
    std::string why;
    const auto howler = npmPackage("howler", "2.2.4", why);
    if (!howler)
        GTEST_SKIP() << why;
    const auto sounds = npmPackage("ion-sound", "3.0.7", why);
    if (!sounds)
        GTEST_SKIP() << why;
    const std::filesystem::path autoplay = VANTORIX_ISOLATED_EXE;

    struct Case {
        const char* name;
        bool autoplay;
        std::vector<std::string> beforeClick; // the reports, in order
        std::vector<std::string> afterClick;  // none: no click
    };
    const Case cases[] = {
        {"default build", false, {"suspended, waiting"}, {}},
        {"default build, then a click", false, {"suspended, waiting"}, {"started: running"}},
        {"VANTORIX_AUTOPLAY=ON", true, {"started: running", "running, playing"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.autoplay && !std::filesystem::exists(autoplay))
            GTEST_SKIP() << "no launcher built with VANTORIX_AUTOPLAY at " << autoplay;
        Xvfb x;
        Nginx nginx;
        Install install({{"index.html", page(nginx.origin(), {"howler.min.js"}, R"js(
let started = false;
const sound = new Howl({ src: ['sounds/bell_ring.ogg'] });
sound.on('play', () => { started = true; report(`started: ${Howler.ctx.state}`); });
sound.on('loaderror', (id, error) => report(`load error: ${error}`));
sound.on('playerror', (id, error) => report(`play error: ${error}`));
sound.once('load', () => {
  sound.play();
  paint(30, 120, 200);
  setTimeout(() => report(`${Howler.ctx.state}, ${started ? 'playing' : 'waiting'}`), 1500);
});
)js")},
                         {"howler.min.js", readFile(*howler / "dist/howler.min.js")},
                         {"sounds/bell_ring.ogg", readFile(*sounds / "sounds/bell_ring.ogg")}},
                        c.autoplay ? autoplay : std::filesystem::path{});
        Launcher launcher(x, install, unreachable);
        std::size_t nth = 0;
        for (const auto& expected : c.beforeClick) {
            const auto found = pageReport(nginx.accessLog(), nth++, startLimit);
            ASSERT_TRUE(found) << launcher.log();
            EXPECT_EQ(*found, expected);
        }
        if (c.afterClick.empty())
            continue;
        ASSERT_TRUE(waitForPage(x, ready)) << launcher.log();
        ASSERT_TRUE(x.xdotool({"mousemove", "640", "400", "click", "1"}));
        for (const auto& expected : c.afterClick) {
            const auto found = pageReport(nginx.accessLog(), nth++, startLimit);
            ASSERT_TRUE(found) << launcher.log();
            EXPECT_EQ(*found, expected);
        }
    }
}

// A phaser scene as a small game has it: it loads its level through phaser's loader, draws it,
// and once its loop has run for a while saves the level reached to localStorage and reports the
// renderer phaser chose, the level saved before and the one now. The next launch goes on from
// the saved level.
TEST(NpmContent, APhaserSceneRendersAndGoesOnFromItsSavedLevelAfterARelaunch) {
    std::string why;
    const auto package = npmPackage("phaser", "3.90.0", why);
    if (!package)
        GTEST_SKIP() << why;
    constexpr Rgb ground{40, 200, 80};
    Xvfb x;
    Nginx nginx;
    Install install({{"index.html", page(nginx.origin(), {"phaser.min.js"}, R"js(
class Level extends Phaser.Scene {
  preload() { this.load.json('level', 'levels/start.json'); }
  create() {
    const level = this.cache.json.get('level');
    this.add.rectangle(0, 0, 4000, 4000, Phaser.Display.Color.HexStringToColor(level.ground).color)
      .setOrigin(0, 0);
    this.frames = 0;
  }
  update() {
    if (++this.frames !== 30) return;
    const before = Number(localStorage.getItem('level') || 0);
    localStorage.setItem('level', String(before + 1));
    const renderer = this.game.renderer.type === Phaser.WEBGL ? 'WebGL' : 'Canvas';
    report(`${renderer}, level ${before} -> ${before + 1}`);
  }
}
new Phaser.Game({ type: Phaser.AUTO, backgroundColor: '#000000', banner: false, scene: Level,
                  scale: { mode: Phaser.Scale.RESIZE, width: '100%', height: '100%' } });
)js")},
                     {"phaser.min.js", readFile(*package / "dist/phaser.min.js")},
                     {"levels/start.json", R"({"ground": "#28c850"})"}});
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch + 1));
        Launcher launcher(x, install, unreachable);
        const auto found = pageReport(nginx.accessLog(), launch, startLimit);
        ASSERT_TRUE(found) << launcher.log();
        EXPECT_EQ(*found,
                  "WebGL, level " + std::to_string(launch) + " -> " + std::to_string(launch + 1));
        const auto window = waitForPage(x, ground);
        ASSERT_TRUE(window) << "the scene was not drawn: "
                            << keepScreenshot(x.screenshot(), "phaser") << "\n"
                            << launcher.log();
        ASSERT_TRUE(pressKeys(x, *window, "ctrl+w"));
        ASSERT_EQ(launcher.wait(10s), 0) << launcher.log();
    }
}

} // namespace
} // namespace vantorix::test
