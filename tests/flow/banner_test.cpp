// The banner thread against the dev server: a good answer rebuilds the carousel from the served
// pictures; a refusal, a broken or huge answer, missing, broken, foreign or oversized pictures
// (each refusal logged with its reason), hostile names and a slow server leave the skin's
// pictures and write nothing outside the download folder; the window's shutdown ends a slow
// picture decode at once. The signed request against a worked example, the duration buckets and
// picture names.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <filesystem>
#include <regex>

#include "FlowFixture.h"
#include "platform/Time.h"
#include "tests/toolkit/FixtureFiles.h"
#include "toolkit/Containers.h"
#include "toolkit/ImageCache.h"
#include "ui/Anima.h"
#include "util/Helpers.h"

using namespace kvflow;
namespace fs = std::filesystem;

namespace {

// Reads one pixel of a cached run-time image as a 32-bit word, or 0 when the cache holds no image
// of that name. The flush makes pending drawing reach the memory before the raw read, and the row
// is found through the stride, not the width.
uint32_t PixelAt(const std::string& image, int x, int y) {
  toolkit::ImagePtr surface = toolkit::CImageCache::Instance().Get(image);
  if (!surface) return 0;
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface.get()))[x];
}

// Samples a grid of every 5th column and every 7th row of a 650 x 300 frame: 130 columns times 43
// rows (0 to 294) gives 5590 values. The tests use these values as a fingerprint of the frame,
// comparing it before and after a banner run.
std::vector<uint32_t> AllPixels(const std::string& image) {
  std::vector<uint32_t> out;
  for (int y = 0; y < 300; y += 7)
    for (int x = 0; x < 650; x += 5) out.push_back(PixelAt(image, x, y));
  return out;
}

// PNG bytes of a picture of one colour.
std::string Png(int width, int height) {
  // RGB24 with one fill colour, at any size. It is used to serve a valid PNG whose dimensions
  // alone must get it refused.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.5, 0.1, 0.1);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string bytes;
  // The callback must be a lambda without captures so it can become cairo's plain function
  // pointer; the target string goes in through the closure argument, and each chunk is appended in
  // turn.
  cairo_surface_write_to_png_stream(
      s,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(s);
  return bytes;
}

class Banners : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    // Serving starts only after the base fixture's setup, so every test in this suite has a dev
    // server before any window is made.
    Serve();
  }
  // Points Banner_host at the dev server, switches to the running page (tab 1) and starts the
  // carousel. The skin's first frame is then sampled, before any banner can replace it, so the
  // failure cases can check it was left as it was.
  std::unique_ptr<CTestMainWnd> Running() {
    auto w = MakeWindow({{"Banner_host", HostPort("banner.localhost")}});
    w->FindControl<toolkit::CTabLayout>(L"main_tablayout")->SelectItem(1);
    w->InitCarousel();
    skinFrame_ = AllPixels("FirstFrame");
    return w;
  }
  // Runs the banner thread to its end and handles what it posted; true when WM_BANNERREADY came.
  bool RunBannerThread(CTestMainWnd& w) {
    // Messages handled before this call are skipped, so a WM_BANNERREADY from an earlier run on
    // the same window is not counted.
    const size_t before = w.handled.size();
    EXPECT_TRUE(w.StartBannerThread());
    EXPECT_TRUE(WaitFor([&] { return w.BannerThreadEnded(); }, 60000));
    // WM_BANNERREADY is posted by the thread; it only shows up in `handled` after the pump
    // delivers it.
    Pump();
    for (size_t i = before; i < w.handled.size(); ++i)
      if (w.handled[i].message == WM_BANNERREADY) return true;
    return false;
  }
  std::string BannerUrl(const std::string& tail) const { return Url("banner.localhost") + tail; }
  static Json::Value Banner(const std::string& url, const Json::Value& sort) {
    Json::Value b;
    b["banner_url"] = url;
    b["jump_url"] = "https://www.localhost/markaway";
    b["prompt"] = "Markaway";
    b["sort"] = sort;
    return b;
  }
  // Files below the scratch home, by path.
  std::set<std::string> Files() const {
    std::set<std::string> files;
    // skip_permission_denied keeps an unreadable folder from throwing in the middle of the walk.
    for (const auto& e : fs::recursive_directory_iterator(home_.path(), fs::directory_options::skip_permission_denied))
      if (!e.is_directory()) files.insert(e.path().string());
    return files;
  }
  std::vector<uint32_t> skinFrame_;
};

TEST_F(Banners, TheSignedRequestOfAWorkedExample) {
  std::string verify;
  // md5("lang_code=ja&parent_pid=2739&timestamp=1700000000&type=1Hv3nQe8sLw0dTk5Y")
  EXPECT_EQ(InstallUIMainWnd::BannerRequestUrl("https://banner.example:8443", "Hv3nQe8sLw0dTk5Y", "ja", 2739,
                                               1700000000, &verify),
            "https://banner.example:8443/api/v1/banners?lang_code=ja&parent_pid=2739&timestamp=1700000000&type=1"
            "&verify=f37d214001866cc72031f8e60caf5cd9");
  // The out parameter carries the same digest that ends the URL.
  EXPECT_EQ(verify, "f37d214001866cc72031f8e60caf5cd9");

  // The window signs with the configured key, the product id and the current time, and logs it.
  auto w = MakeWindow({{"Banner_host", HostPort("banner.localhost")}, {"MainPid", "2739"}});
  // The time is taken before the call, and the check allows 5 seconds either way, so a second that
  // ticks over between the two does not fail the test.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string url = w->GetBannerPicUrl(2739, LANG_JAPANESE);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex("https://banner\\.localhost:[0-9]+/api/v1/banners\\?lang_code=ja"
                                                  "&parent_pid=2739&timestamp=([0-9]+)&type=1&verify=([0-9a-f]{32})")))
      << url;
  EXPECT_LE(std::llabs(std::stoll(m[1]) - now), 5);
  // The dev server computes the digest itself from the timestamp found in the URL, so the check
  // does not depend on the exact second.
  EXPECT_EQ(m[2].str(), devserver::BannerVerify("ja", "2739", m[1]));
  EXPECT_TRUE(Contains(LogText(), " BAN: lang_code=ja&parent_pid=2739&timestamp=" + m[1].str() +
                                      "&type=1&verify=" + m[2].str()));
}

TEST_F(Banners, DurationBucketsAndPictureNames) {
  // Buckets are 3 seconds wide, and each lower bound belongs to its own bucket: 2999 ms gives
  // [0~3]s, 3000 ms gives [3~6]s, and 31000 ms gives [30~33]s.
  const std::pair<uint32_t, const char*> buckets[] = {
      {0, "[0~3]s"}, {2999, "[0~3]s"}, {3000, "[3~6]s"}, {4000, "[3~6]s"}, {8999, "[6~9]s"}, {31000, "[30~33]s"}};
  for (const auto& [ms, text] : buckets) EXPECT_EQ(InstallUIMainWnd::DurationBucket(ms), text) << ms;

  const struct {
    int sort;
    const char* url;
    const wchar_t* name;
  } names[] = {
      {1, "https://h.localhost/banners/1.png", L"1.png"},
      {12, "https://h.localhost/b/pic.JPEG", L"12.JPEG"},
      {99, "https://h.localhost/b/x.webp", L"99.webp"},
      {1, "https://h.localhost/b/1.png/../../../evil", L""},
      {1, "https://h.localhost/b/1.png?v=2", L""},
      {1, "https://h.localhost/b/no_extension", L""},
      {1, "https://h.localhost/b/1.", L""},
      {1, "https://h.localhost/b/1.abcdefghi", L""},
      {1, "https://h.localhost/b/1.p%2f", L""},
      {0, "https://h.localhost/b/1.png", L""},
      {-1, "https://h.localhost/b/1.png", L""},
      {100, "https://h.localhost/b/1.png", L""},
  };
  // A name is the sort number plus the URL's own extension, with its case kept (12 and .JPEG give
  // 12.JPEG). Sorts 0, -1 and 100 give an empty name. So do an extension that is missing, empty,
  // nine letters long, or carries a query, an escape or path steps.
  for (const auto& n : names)
    EXPECT_EQ(InstallUIMainWnd::BannerFileName(n.sort, n.url), n.name) << n.sort << " " << n.url;
}

TEST_F(Banners, TwoServedBannersRebuildTheCarouselAndTheThirdFrameKeepsTheSkin) {
  auto w = Running();
  Json::Value list(Json::arrayValue);
  // The banners are listed out of order, so their placement must follow sort and not list
  // position.
  list.append(Banner(BannerUrl("/banners/2.png"), 2));
  list.append(Banner(BannerUrl("/banners/1.png"), 1));
  server().SetBanners(list);

  ASSERT_TRUE(RunBannerThread(*w));
  EXPECT_TRUE(w->m_bBannerReady);
  const std::string dir = WideToUtf8(DownloadDir());
  EXPECT_TRUE(Exists(dir + "/1.png"));
  EXPECT_TRUE(Exists(dir + "/2.png"));
  ASSERT_EQ(w->Banners().size(), 2u);
  EXPECT_EQ(w->Banners().at(1).file, DownloadDir() + L"/1.png");

  // The dev server's pictures are one colour with a light band at y 120 ... 179.
  EXPECT_EQ(PixelAt("FirstFrame", 5, 5), 0xFF2B6CB0u);
  EXPECT_EQ(PixelAt("Merge0102.png", 655, 5), 0xFF2F855Au);
  EXPECT_EQ(PixelAt("Merge0203.png", 5, 5), 0xFF2F855Au);
  EXPECT_EQ(w->FindControl(L"image_play")->GetBkImage(), "FirstFrame");
  // No banner for frame 3: the skin's picture, drawn without captions in banner mode.
  cairo_surface_t* plain = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 650, 300);
  cairo_t* cr = cairo_create(plain);
  toolkit::PaintImage(cr, toolkit::CImageCache::Instance().Get("anima/3.png").get(), 0, 0, 650, 300);
  cairo_destroy(cr);
  cairo_surface_flush(plain);
  const auto* skin = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(plain));
  for (int y = 40; y < 140; y += 3)
    for (int x = 30; x < 620; x += 3) ASSERT_EQ(PixelAt("Merge0203.png", 650 + x, y), skin[y * 650 + x]) << x << "," << y;
  cairo_surface_destroy(plain);

  const std::string log = LogText();
  EXPECT_TRUE(Contains(log, " Get Cbs Ban1: 1, 0, "));
  EXPECT_TRUE(Contains(log, " Get Cbs Ban 2 Success"));
  EXPECT_TRUE(Contains(log, " Get Banner success"));
  EXPECT_TRUE(Contains(log, " AnimaInit ok: 3, 3"));

  // A slide after the rebuild shows the banners.
  factory_.AdvanceMs(7000 + 50 * 25);
  EXPECT_EQ(PixelAt(w->FindControl(L"image_play")->GetBkImage(), 5, 5), 0xFF2F855Au);
}

TEST_F(Banners, BadAnswersAndPicturesKeepTheSkinAndWriteNothingOutsideTheDownloadFolder) {
  // 2 << 20 is 2,097,152 spaces, so the bracketed answer is that plus 2 bytes.
  const std::string huge(2 << 20, ' ');
  auto servePicture = [](const std::string& bytes) {
    // The bytes are captured by value, so each rule keeps its own copy of the body that replaces
    // /banners/2.png.
    return [bytes](devserver::CDevServer& s, const std::string&) {
      devserver::FaultRule r;
      r.path = "/banners/2.png";
      r.hasBody = true;
      r.body = bytes;
      s.AddFault(r);
    };
  };
  const struct Case {
    const char* what;
    std::function<void(devserver::CDevServer&, const std::string& base)> arrange;
    // Only the picture cases set this. For the answer cases it stays null, and the log and request
    // checks below are skipped.
    const char* refusal = nullptr;  // the decoder's log line for a refused picture
  } cases[] = {
      {"code other than 200",
       [](devserver::CDevServer& s, const std::string&) {
         devserver::FaultRule r;
         r.path = "/api/v1/banners";
         r.hasBody = true;
         r.body = R"({"code":500,"msg":"busy"})";
         s.AddFault(r);
       }},
      {"broken JSON",
       [](devserver::CDevServer& s, const std::string&) {
         devserver::FaultRule r;
         r.path = "/api/v1/banners";
         r.hasBody = true;
         r.body = R"([{"banner_url": "https://x.localhost/1.png", "sort": )";
         s.AddFault(r);
       }},
      // Nesting past the reader's limit, and a code no integer type of ours holds: a refusal,
      // never an exception out of the banner thread.
      {"deep nesting",
       [](devserver::CDevServer& s, const std::string&) {
         devserver::FaultRule r;
         r.path = "/api/v1/banners";
         r.hasBody = true;
         r.body = std::string(100, '[') + std::string(100, ']');
         s.AddFault(r);
       }},
      {"code beyond every integer",
       [](devserver::CDevServer& s, const std::string&) {
         devserver::FaultRule r;
         r.path = "/api/v1/banners";
         r.hasBody = true;
         r.body = R"({"code": 18446744073709551615})";
         s.AddFault(r);
       }},
      {"huge answer",
       [&huge](devserver::CDevServer& s, const std::string&) {
         devserver::FaultRule r;
         r.path = "/api/v1/banners";
         r.hasBody = true;
         r.body = "[" + huge + "]";
         s.AddFault(r);
       }},
      {"404 picture",
       [](devserver::CDevServer& s, const std::string&) {
         devserver::FaultRule r;
         r.path = "/banners/2.png";
         r.status = 404;
         s.AddFault(r);
       }},
      {"picture that is no image", servePicture("#!/bin/sh\necho not a picture\n"),
       " Picture refused, banner 2: not PNG, JPEG or GIF (first bytes 23 21 2f 62 69 6e 2f 73)"},
      {"SVG named .png", servePicture("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"650\" height=\"300\"/>"),
       " Picture refused, banner 2: not PNG, JPEG or GIF (first bytes 3c 73 76 67 20 78 6d 6c)"},
      {"picture of 5000 x 20 pixels", servePicture(Png(5000, 20)),
       " Picture refused, banner 2: PNG of 5000 x 20 pixels, larger than 2600 x 1200"},
      {"PNG whose header says 30000 x 30000", servePicture(toolkit_test::MakePngClaiming(30000, 30000)),
       " Picture refused, banner 2: PNG of 30000 x 30000 pixels, larger than 2600 x 1200"},
      {"extension leaving the folder",
       [this](devserver::CDevServer& s, const std::string& base) {
         Json::Value list(Json::arrayValue);
         list.append(Banner(base + "/banners/1.png", 1));
         // Banner 1 is a good picture. Only banner 2 tries to climb out of the folder through its
         // extension.
         list.append(Banner(base + "/banners/2.png/../../../../evil", 2));
         s.SetBanners(list);
       }},
      {"sort leaving the folder",
       [this](devserver::CDevServer& s, const std::string& base) {
         Json::Value list(Json::arrayValue);
         list.append(Banner(base + "/banners/1.png", 1));
         // A sort given as a string, and a negative sort.
         list.append(Banner(base + "/banners/2.png", "../../evil"));
         list.append(Banner(base + "/banners/3.png", -2));
         s.SetBanners(list);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = Running();
    // Each case starts from a clean server: no faults, a null banner list, and then its own
    // arrangement. Records are cleared last, so the counts below cover only this run.
    server().ClearFaults();
    server().SetBanners(Json::Value(Json::nullValue));
    c.arrange(server(), Url("banner.localhost"));
    // The files and log text from before the run are kept, so only what this case adds is judged.
    const std::set<std::string> before = Files();
    const std::string logBefore = LogText();
    server().ClearRecords();

    EXPECT_FALSE(RunBannerThread(*w));
    EXPECT_FALSE(w->m_bBannerReady);
    EXPECT_EQ(AllPixels("FirstFrame"), skinFrame_);
    // Only whole pictures named by their sort number appear, and only in the download folder.
    const std::string dir = WideToUtf8(DownloadDir()) + "/";
    for (const std::string& file : Files()) {
      if (before.count(file)) continue;
      // New files in the download folder must be named 1.png to 3.png and must decode as images.
      // This loop does not check files outside that folder.
      if (file.rfind(dir, 0) == 0) {
        const std::string name = file.substr(dir.size());
        EXPECT_TRUE(std::regex_match(name, std::regex("[1-3]\\.png"))) << name;
        std::string bytes;
        ASSERT_TRUE(kvtest::ReadFile(file, bytes));
        EXPECT_NE(toolkit::CImageCache::Decode(bytes), nullptr) << file;
      }
    }
    // No path anywhere in the scratch home may contain the traversal target's name.
    for (const std::string& file : Files()) EXPECT_EQ(file.find("evil"), std::string::npos) << file;
    if (c.refusal) {
      // Logged once: a refused picture is not fetched again, nor are the pictures after it.
      const std::string log = LogText().substr(logBefore.size());
      const size_t at = log.find(std::string(c.refusal) + "\n");
      EXPECT_NE(at, std::string::npos) << log;
      // The search restarts just past the first refusal, so a second refusal line fails the test.
      EXPECT_EQ(log.find(" Picture refused", at + 1), std::string::npos) << log;
      // Picture 2 is fetched exactly once, and picture 3 is never requested.
      EXPECT_EQ(server().Records("/banners/2.png").size(), 1u);
      EXPECT_TRUE(server().Records("/banners/3.png").empty());
    }
    // Pictures of this case start afresh.
    for (int n = 1; n <= 3; ++n) fs::remove(dir + std::to_string(n) + ".png");
    w.reset();
    // The window is destroyed first, and then its posted work is run, so nothing from this case
    // reaches the next one.
    factory_.RunPosted();
  }
}

TEST_F(Banners, TheExitEndsASlowPictureDecodeAtOnce) {
  auto w = Running();
  // The decode child stalls for two minutes before decoding, within its time.
  w->m_bannerPictureLimits.testStallMs = 120000;
  w->m_bannerPictureLimits.timeLimitMs = 180000;
  ASSERT_TRUE(w->StartBannerThread());
  // The decode runs in a child process carrying --kv-decode-picture. The test waits for that child
  // to exist, so the exit falls inside the stall.
  ASSERT_TRUE(WaitFor([] { return !kvtest::OwnChildrenWith("--kv-decode-picture").empty(); }, 30000));
  const auto start = std::chrono::steady_clock::now();
  w->WaitForAllThreadExit(30000);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(w->BannerThreadEnded());
  // 5000 ms against a 120 s stall shows the exit did not wait for the decode.
  EXPECT_LT(waited, std::chrono::milliseconds(5000)) << "the exit waited for the decode";
  EXPECT_TRUE(WaitFor([] { return kvtest::OwnChildrenWith("--kv-decode-picture").empty(); }, 5000))
      << "the decode child outlived the exit";
  Pump();
  EXPECT_FALSE(w->m_bBannerReady);
  EXPECT_EQ(AllPixels("FirstFrame"), skinFrame_);
  const std::string log = LogText();
  EXPECT_TRUE(Contains(log, " Picture decode stopped, banner "));
  // A stopped decode is logged as stopped, never as a refused picture.
  EXPECT_FALSE(Contains(log, " Picture refused"));
}

TEST_F(Banners, ASlowServerHoldsUpNeitherTheCarouselNorTheExit) {
  auto w = Running();
  devserver::FaultRule r;
  r.path = "/api/v1/banners";
  // The answer is held back 7000 ms of real time, while the carousel runs on the fake clock.
  r.delayMs = 7000;
  server().AddFault(r);
  ASSERT_TRUE(w->StartBannerThread());
  // The page goes on while the request waits.
  factory_.AdvanceMs(7000);
  // Advancing the fake clock by 7000 ms moves the carousel to frame 2 even though the request is
  // still pending.
  EXPECT_EQ(w->CarouselIndex(), 2);
  const auto start = std::chrono::steady_clock::now();
  w->WaitForAllThreadExit(30000);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(w->BannerThreadEnded());
  // 6000 ms is below the server's 7000 ms delay, so the exit must have come before the answer did.
  EXPECT_LT(waited, std::chrono::milliseconds(6000)) << "the exit waited for the slow server";
  Pump();
  EXPECT_FALSE(w->m_bBannerReady);
  EXPECT_EQ(AllPixels("FirstFrame"), skinFrame_);
}

}  // namespace
