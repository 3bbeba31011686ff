// What real web games and their runtimes expect of the page's platform, checked in the real
// launcher: a valid language tag under any locale, saves through the Storage API and the
// origin-private file system that survive a relaunch and an update, Ogg sound in a media
// element, the clipboard another program filled, and shared memory for workers in an isolated
// build. Packages from the npm registry are fetched once into the build tree; their tests skip
// when the registry cannot be reached. Each page paints its finding as a colour that the test
// reads from the screen, or reports it to nginx.
#include "harness.hpp"
#include "nginx.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto startLimit = 40s;

constexpr Rgb green{40, 200, 80};
constexpr Rgb red{220, 30, 30};
constexpr Rgb wrongTag{220, 200, 0};

// The page fills the window below the menu bar.
bool pageIs(const Screenshot& s, Rgb colour) {
    return s.at(1000, 600).near(colour) && s.at(400, 650).near(colour);
}

std::string colourAt(const Screenshot& s) {
    const Rgb c = s.at(1000, 600);
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// Waits for the page's verdict: green when what it checked holds, yellow or red when not.
void expectGreen(const Xvfb& x, const Launcher& launcher) {
    const auto shot = waitForScreen(
        x,
        [](const Screenshot& s) {
            return pageIs(s, green) || pageIs(s, wrongTag) || pageIs(s, red);
        },
        startLimit);
    ASSERT_TRUE(shot) << launcher.log();
    EXPECT_TRUE(pageIs(*shot, green)) << "page colour " << colourAt(*shot) << "\n"
                                      << launcher.log();
}

std::string page(const std::string& script) {
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>html, body { margin: 0; "
           "height: 100%; background: rgb(0, 0, 0); }</style></head>\n<body><script>\n"
           "function paint(r, g, b) { document.body.style.background = `rgb(${r}, ${g}, ${b})`; "
           "}\n" +
           script + "</script></body></html>\n";
}

// A real language detector, as a localised game ships it, reads the browser's language; the
// page then formats a number in it, which throws a RangeError for anything that is not a
// language tag.
TEST(WebPlatform, ALanguageDetectorGetsAValidTagUnderEveryLocale) {
    std::string why;
    const auto package = npmPackage("i18next-browser-languagedetector", "8.2.0", why);
    if (!package)
        GTEST_SKIP() << why;
    const std::string detector =
        readFile(*package / "dist/umd/i18nextBrowserLanguageDetector.min.js");
    struct Case {
        std::vector<std::string> environment;
        const char* language;
    };
    const Case cases[] = {
        {{"LANGUAGE=", "LC_ALL=C", "LC_MESSAGES=", "LANG=C"}, "en-US"},
        {{"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=POSIX"}, "en-US"},
        {{"LANGUAGE=", "LC_ALL=C.UTF-8", "LC_MESSAGES=", "LANG=C.UTF-8"}, "en-US"},
        {{"LANGUAGE=de_AT:de", "LC_ALL=", "LC_MESSAGES=", "LANG=de_AT.UTF-8"}, "de-AT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment[1] + " " + c.environment[3] + " -> " + c.language);
        Xvfb x;
        const std::string script =
            "const language = new i18nextBrowserLanguageDetector().detect(['navigator']);\n"
            "try {\n"
            "  new Intl.NumberFormat(language).format(1234.5);\n"
            "  language === '" +
            std::string(c.language) +
            "' ? paint(40, 200, 80) : paint(220, 200, 0);\n"
            "} catch (e) { paint(220, 30, 30); }\n";
        std::string html = page(script);
        html.replace(html.find("<body>"), 6, "<body><script src=\"detector.js\"></script>");
        Install install({{"index.html", html}, {"detector.js", detector}});
        Launcher launcher(x, install, unreachable, "launcher", c.environment);
        expectGreen(x, launcher);
    }
}

// Counts its launches in the origin-private file system and paints the count: 1 blue, 2 green,
// anything else red. It also paints red when the Storage API is missing.
const std::string opfsCounter = page(R"js(
(async () => {
  try {
    if (!navigator.storage || !navigator.storage.estimate || !navigator.storage.persist)
      throw new Error('no Storage API');
    await navigator.storage.estimate();
    const root = await navigator.storage.getDirectory();
    const handle = await root.getFileHandle('launches.txt', { create: true });
    const count = (parseInt(await (await handle.getFile()).text(), 10) || 0) + 1;
    const writable = await handle.createWritable();
    await writable.write(String(count));
    await writable.close();
    if (count === 1) paint(40, 40, 250);
    else if (count === 2) paint(40, 200, 80);
    else paint(220, 30, 30);
  } catch (e) {
    document.title = String(e);
    paint(220, 30, 30);
  }
})();
)js");

TEST(WebPlatform, OriginPrivateFilesSurviveARelaunchAndAnUpdate) {
    Xvfb x;
    Files shipped{{"index.html", opfsCounter}};
    Install install(shipped);
    Files next = shipped;
    next["data/level.json"] = "{\"level\": 2}\n";
    UpdateServer server("2", next);

    struct Run {
        std::string url;
        Rgb colour;
    };
    // The second launch updates first; the page it then loads must find the first one's file.
    const Run runs[] = {{unreachable, {40, 40, 250}}, {server.origin(), green}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("launch " + std::to_string(i + 1));
        Launcher launcher(x, install, runs[i].url);
        const auto shot = waitForScreen(
            x,
            [](const Screenshot& s) {
                return pageIs(s, {40, 40, 250}) || pageIs(s, green) || pageIs(s, red);
            },
            startLimit);
        ASSERT_TRUE(shot) << launcher.log();
        EXPECT_TRUE(pageIs(*shot, runs[i].colour)) << "page colour " << colourAt(*shot) << "\n"
                                                   << launcher.log();
        const auto windows = waitForWindows(x, 1, 5s);
        ASSERT_TRUE(windows);
        ASSERT_TRUE(pressKeys(x, windows->front(), "ctrl+w"));
        ASSERT_EQ(launcher.wait(10s), 0) << launcher.log();
    }
    EXPECT_EQ(server.requests("/data/level.json"), 1u) << "the second launch updated";
    // The page's storage lives outside the game folders.
    EXPECT_FALSE(std::filesystem::exists(install.live() / "launches.txt"));
}

// A real game's Ogg sound effect in an <audio> element: the media player reads it in byte
// ranges, and without them reports a media error. The page paints when the metadata is in
// (green) or the element fails (red). Nothing plays: media wait for the player.
TEST(WebPlatform, AnOggSoundEffectFromARealPackageLoadsInAnAudioElement) {
    std::string why;
    const auto package = npmPackage("ion-sound", "3.0.7", why);
    if (!package)
        GTEST_SKIP() << why;
    Files game{{"index.html", page(R"js(
const audio = new Audio();
audio.preload = 'auto';
audio.onloadedmetadata = () => audio.duration > 0 ? paint(40, 200, 80) : paint(220, 200, 0);
audio.onerror = () => { document.title = 'media error ' + audio.error.code; paint(220, 30, 30); };
audio.src = 'sounds/bell_ring.ogg';
)js")}};
    game["sounds/bell_ring.ogg"] = readFile(*package / "sounds/bell_ring.ogg");
    Xvfb x;
    Install install(game);
    Launcher launcher(x, install, unreachable);
    expectGreen(x, launcher);
}

// The formats a game can count on, and AAC audio and H.264 video, which need the decoder
// package the player's package recommends (scripts/deps installs it): the media player says it
// can play each. The page lists the ones it cannot in its title, and paints red for any.
TEST(WebPlatform, TheMediaPlayerTakesTheUsualFormatsAndAacAndH264) {
    Files game{{"index.html", page(R"js(
const types = [
  'audio/ogg; codecs="vorbis"', 'audio/ogg; codecs="opus"', 'audio/webm; codecs="opus"',
  'video/webm; codecs="vp9"', 'video/webm; codecs="vp8, vorbis"', 'audio/mpeg', 'audio/wav',
  'audio/mp4; codecs="mp4a.40.2"', 'video/mp4; codecs="avc1.42E01E, mp4a.40.2"',
];
const element = document.createElement('video');
const missing = types.filter((type) => element.canPlayType(type) === '');
document.title = missing.join(' | ');
missing.length ? paint(220, 30, 30) : paint(40, 200, 80);
)js")}};
    Xvfb x;
    Install install(game);
    Launcher launcher(x, install, unreachable);
    expectGreen(x, launcher);
}

// Audio waits for the player's first click or key in a default build; a build with
// VANTORIX_AUTOPLAY (scripts/test builds the launcher in build-isolated/ with it) lets the game
// start it at once. An AudioContext made at load says which: running, or suspended.
TEST(WebPlatform, AudioStartsAtOnceOnlyInABuildThatAllowsAutoplay) {
    const std::filesystem::path autoplay = VANTORIX_ISOLATED_EXE;
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "VANTORIX_AUTOPLAY=ON" : "default build");
        if (allowed && !std::filesystem::exists(autoplay))
            GTEST_SKIP() << "no launcher built with VANTORIX_AUTOPLAY at " << autoplay;
        Files game{{"index.html", page(std::string(R"js(
const context = new AudioContext();
const expected = )js") + (allowed ? "'running'" : "'suspended'") +
                                       R"js(;
setTimeout(() => {
  document.title = context.state;
  context.state === expected ? paint(40, 200, 80) : paint(220, 30, 30);
}, 500);
)js")}};
        Xvfb x;
        Install install(game, allowed ? autoplay : std::filesystem::path{});
        Launcher launcher(x, install, unreachable);
        expectGreen(x, launcher);
    }
}

// A build with VANTORIX_PRECOMPRESSED (the one in build-isolated/) serves X.gz as X, compressed:
// the page fetches data.json.gz and reads the JSON inside, as an engine's pre-compressed build
// does. (The default build serves the file as itself; the server's tests cover that.)
TEST(WebPlatform, APrecompressedBuildFileReachesThePageDecompressed) {
    const std::filesystem::path studio = VANTORIX_ISOLATED_EXE;
    if (!std::filesystem::exists(studio))
        GTEST_SKIP() << "no launcher built with VANTORIX_PRECOMPRESSED at " << studio;
    const TempFolder folder;
    writeFile(folder / "data.json", R"({"level": 12, "name": "drift"})");
    ASSERT_EQ(runProgram({"gzip", "-k", (folder / "data.json").string()}), 0);
    Files game{{"index.html", page(R"js(
fetch('Build/data.json.gz').then((answer) => answer.json()).then((data) => {
  document.title = JSON.stringify(data);
  data.level === 12 && data.name === 'drift' ? paint(40, 200, 80) : paint(220, 200, 0);
}).catch((error) => { document.title = String(error); paint(220, 30, 30); });
)js")}};
    game["Build/data.json.gz"] = readFile(folder / "data.json.gz");
    Xvfb x;
    Install install(game, studio);
    Launcher launcher(x, install, unreachable);
    expectGreen(x, launcher);
}

// Text another program put on the clipboard (xclip holds it here), read by the game's page on the
// player's click: WebKit asks the launcher first, and refuses what nobody allows. The page turns
// blue once its click handler is in place and reports what it read, or the error, to nginx.
TEST(WebPlatform, TheGamesPageReadsWhatAnotherProgramCopiedOnAClick) {
    const std::string copied = "level 7 – Grüße";
    Xvfb x;
    Nginx nginx;
    const TempFolder folder;
    writeFile(folder / "copied.txt", copied);
    // xclip holds the clipboard while it runs in the foreground, which it only does chattily.
    Child holder({"sh", "-c", "exec xclip -selection clipboard -quiet -i \"$0\" 2>/dev/null",
                  (folder / "copied.txt").string()},
                 {x.environment()});
    Install install({{"index.html", page("const server = '" + nginx.origin() + R"js(';
const report = (text) => { new Image().src = `${server}/report?${encodeURIComponent(text)}`; };
document.addEventListener('click', () => navigator.clipboard.readText()
  .then((text) => report('read:' + text), (error) => report('refused:' + error.name)));
paint(40, 40, 250);
)js")}});
    Launcher launcher(x, install, unreachable);
    ASSERT_TRUE(waitForScreen(
        x,
        [](const Screenshot& s) {
            return pageIs(s, {40, 40, 250});
        },
        startLimit))
        << launcher.log();
    ASSERT_TRUE(x.xdotool({"mousemove", "640", "400", "click", "1"}));
    const auto found = pageReport(nginx.accessLog(), 0, startLimit);
    ASSERT_TRUE(found) << launcher.log();
    EXPECT_EQ(*found, "read:" + copied) << launcher.log();
}

// A launcher built to send the cross-origin isolation headers (scripts/test builds one in
// build-isolated/) gives threaded WebAssembly what it needs: an isolated page, the
// SharedArrayBuffer global, and shared memory that a worker changes with Atomics.
TEST(WebPlatform, AnIsolatedBuildLetsAWorkerChangeSharedMemory) {
    const std::filesystem::path isolated = VANTORIX_ISOLATED_EXE;
    if (!std::filesystem::exists(isolated))
        GTEST_SKIP() << "no launcher built with VANTORIX_CROSS_ORIGIN_ISOLATION at " << isolated;
    Xvfb x;
    Install install({{"index.html", page(R"js(
const memory = new WebAssembly.Memory({ initial: 1, maximum: 1, shared: true });
const cells = new Int32Array(memory.buffer);
if (!self.crossOriginIsolated || typeof SharedArrayBuffer !== 'function') {
  paint(220, 30, 30);
} else {
  const worker = new Worker('worker.js');
  worker.onmessage = () => Atomics.load(cells, 0) === 42 ? paint(40, 200, 80) : paint(220, 200, 0);
  worker.onerror = () => paint(220, 30, 30);
  worker.postMessage(memory);
}
)js")},
                     {"worker.js", "onmessage = (e) => {\n"
                                   "  Atomics.store(new Int32Array(e.data.buffer), 0, 42);\n"
                                   "  postMessage('done');\n"
                                   "};\n"}},
                    isolated);
    Launcher launcher(x, install, unreachable);
    expectGreen(x, launcher);
}

} // namespace
} // namespace vantorix::test
