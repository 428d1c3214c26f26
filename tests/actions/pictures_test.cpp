// Pictures for programs and bots on the simulated desktop: the JPEG encoder's limits and output, the pointer
// arrow, the sizes pictures are encoded at, snapshots with their options, regions and change detection, and text
// recognition with a scripted engine (its limits, scaling, clean-up, failures and its bound in time).

#include "actions/jpeg_picture.hpp"
#include "actions/screen_text.hpp"
#include "actions/snapshots.hpp"
#include "platform/sim/capture_world.hpp"
#include "platform/sim/picture_world.hpp"
#include "platform/sim/world.hpp"

#include "decoded_jpeg.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace quill::actions {
namespace {

namespace sim = platform::sim;
using nlohmann::json;

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().message(); }

// A still 1920x1080 desktop, nothing scripted, no snapshot remembered.
class PictureDesk : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset_world();
        sim::reset_capture_world();
        sim::reset_picture_world();
        sim::world()->screens.still = true;
    }
    void TearDown() override {
        sim::reset_picture_world();
        sim::reset_capture_world();
        OCR_WAIT_LIMIT_MS = 10000;
    }
    SnapshotMemory memory;
};

std::vector<std::uint8_t> plain_picture(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                        std::uint8_t r) {
    std::vector<std::uint8_t> p(std::size_t{4} * w * h);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        p[i] = b;
        p[i + 1] = g;
        p[i + 2] = r;
        p[i + 3] = 255;
    }
    return p;
}

TEST_F(PictureDesk, TheEncoderKeepsItsLimitsAndGivesAJpegThatDecodesToThePicture) {
    const auto small = plain_picture(8, 8, 0, 0, 0);
    EXPECT_EQ(error_text(encode_jpeg(small, 7681, 1, 80)), "picture is too large");
    EXPECT_EQ(error_text(encode_jpeg(small, 1, 4321, 80)), "picture is too large");
    EXPECT_EQ(error_text(encode_jpeg(small, 8, 0, 80)), "picture is too large");
    EXPECT_EQ(error_text(encode_jpeg(std::span(small).first(255), 8, 8, 80)), "picture was incomplete");
    std::size_t encodes = 0;
    sim::with_picture_world([&](sim::PictureWorld& w) { encodes = w.jpeg.encodes; });
    EXPECT_EQ(encodes, 0u) << "refused before any encoding";

    const auto picture = plain_picture(64, 48, 200, 100, 30);
    auto jpeg = encode_jpeg(picture, 64, 48, 80);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    auto decoded = test::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 64);
    EXPECT_EQ(decoded->height, 48);
    const auto px = decoded->at(30, 20);
    EXPECT_NEAR(px[0], 200, 6);
    EXPECT_NEAR(px[1], 100, 6);
    EXPECT_NEAR(px[2], 30, 6);
    // Quality 0 counts as 1 and 250 as 100: both encode, the lower one smaller.
    auto low = encode_jpeg(picture, 64, 48, 0);
    auto high = encode_jpeg(picture, 64, 48, 250);
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->size(), high->size());

    sim::with_picture_world([](sim::PictureWorld& w) { w.jpeg.extra_bytes = JPEG_MAX_BYTES; });
    EXPECT_EQ(error_text(encode_jpeg(picture, 64, 48, 80)), "picture is too large");
    sim::with_picture_world([](sim::PictureWorld& w) {
        w.jpeg.extra_bytes = 0;
        w.jpeg.fails_with = "Not enough memory resources are available to complete this operation.";
    });
    EXPECT_EQ(error_text(encode_jpeg(picture, 64, 48, 80)),
              "Not enough memory resources are available to complete this operation.");
}

TEST(PointerArrow, IsFourteenRowsWithABlackOutlineAndIsClippedAtTheEdges) {
    auto picture = plain_picture(10, 12, 90, 90, 90);
    draw_pointer_arrow(picture, 10, 12, 6, 2);
    const auto px = [&](int x, int y) { return picture[(static_cast<std::size_t>(y) * 10 + x) * 4]; };
    EXPECT_EQ(px(6, 2), 0);        // the tip
    EXPECT_EQ(px(7, 6), 255);      // row 4 inside
    EXPECT_EQ(px(8, 6), 0);        // row 4's last column
    EXPECT_EQ(px(9, 11), 255);     // row 9 inside, at the right edge
    EXPECT_EQ(px(5, 6), 90);       // left of the arrow
    EXPECT_EQ(px(6, 1), 90);       // above the tip
    // Far outside, or partly left and above: nothing wraps into other rows.
    auto untouched = plain_picture(10, 12, 90, 90, 90);
    draw_pointer_arrow(untouched, 10, 12, 10, 0);
    draw_pointer_arrow(untouched, 10, 12, 0, 12);
    EXPECT_EQ(untouched, plain_picture(10, 12, 90, 90, 90));
    draw_pointer_arrow(untouched, 10, 12, -3, -10);
    EXPECT_EQ(untouched[(3 * 10 + 0) * 4], 0) << "row 13 of the arrow is all outline";
}

TEST(PictureSizes, AreNeverEnlargedEvenAndBoundedIn4320Rows) {
    struct Case {
        std::uint32_t w, h, widest;
        PictureSize want;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 1280, {1280, 720}}, {3840, 2160, 1280, {1280, 720}}, {1000, 701, 1280, {1000, 700}},
        {1, 1, 1280, {2, 2}},            {1366, 768, 1280, {1280, 718}},  {1281, 5000, 1280, {1106, 4320}},
        {7680, 4320, 7680, {7680, 4320}}, {5000, 3, 160, {160, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(fitted_picture_size(c.w, c.h, c.widest), c.want) << c.w << "x" << c.h;
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, PictureSize>> engine = {
        {1920, 1080, {1280, 720}}, {3840, 2160, {1280, 720}}, {1920, 1200, {1152, 720}},
        {1366, 768, {1280, 718}},  {1280, 5000, {1280, 5000}}, {1281, 1, {1280, 2}},
    };
    for (const auto& [w, h, want] : engine) EXPECT_EQ(ocr_engine_size(w, h), want) << w << "x" << h;
}

TEST_F(PictureDesk, AScreenshotIsTheFirstScreenAt1280WideOrTheCapturesError) {
    auto shot = take_screenshot();
    ASSERT_TRUE(shot) << shot.error().message();
    auto decoded = test::decode_jpeg(*shot);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 1280);
    EXPECT_EQ(decoded->height, 720);
    sim::capture_world()->copy_fails = true;
    EXPECT_EQ(error_text(take_screenshot()), "the screen did not answer");
}

TEST(Regions, AreFourFittingFractionsAndAtLeastTwoPixelsASide) {
    const std::string form = "r must be x,y,w,h as fractions from 0 to 1, like r=0.1,0.2,0.5,0.3.";
    const std::string outside = "r is outside the screen. Use fractions from 0 to 1 that fit, like r=0,0,1,1.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "none"},           {" \t ", "none"},         {"0.1,0.2,0.5,0.3", "ok"}, {" 0.1 , .2 ,5e-1, 0.3 ", "ok"},
        {"0.1,0.2,0.5", form},  {"a,b,c,d", form},        {"1e400,0,1,1", form},     {"0.1,0.2,0.5,0.3,", form},
        {"0x1,0,1,1", form},    {"0.,0,1.,1", "ok"},       {".,0,1,1", form},         {"1e,0,1,1", form},
        {"0.9,0.9,0.2,0.2", outside}, {"-0.1,0,0.5,0.5", outside}, {"0,0,0,1", outside}, {"1,0,0.001,1", "ok"},
        {"0,0,1.001,1", "ok"},  {"0,0,1.002,1", outside}, {"+0.5,0,0.5,1", "ok"},
    };
    for (const auto& [text, want] : cases) {
        auto r = parse_region(text);
        const std::string got = !r ? r.error().message() : (*r ? "ok" : "none");
        EXPECT_EQ(got, want) << text;
    }
    EXPECT_EQ(error_text(region_to_pixels({1, 0, 0.001, 1}, 1920, 1080)), outside);
    EXPECT_EQ(error_text(region_to_pixels({0, 0, 0.5, 1.0 / 1080}, 1920, 1080)),
              "r is too small. Use a region at least a few pixels on each side.");
    EXPECT_EQ(*region_to_pixels({0.5, 0.5, 0.5, 0.5}, 1920, 1080), (PixelRect{960, 540, 960, 540}));
    EXPECT_EQ(*region_to_pixels({0.9, 0.9, 0.101, 0.101}, 1920, 1080), (PixelRect{1728, 972, 192, 108}));

    // A crop past the source's end leaves zeros.
    const auto picture = plain_picture(4, 2, 9, 9, 9);
    const auto piece = crop_picture(picture, 4, 2, 1, 2, 2);
    EXPECT_EQ(piece[0], 9);
    EXPECT_EQ(piece[8], 0);
}

TEST(SnapshotOptions, EachKeyTakesOnlyItsOwnJsonType) {
    const auto parse = [](const char* text) { return parse_snapshot_options(json::parse(text)); };
    EXPECT_EQ(parse("{}"), (SnapshotOptions{}));
    EXPECT_EQ(parse(R"({"w":100})").width, 160u);
    EXPECT_EQ(parse(R"({"w":5000})").width, 1280u);
    EXPECT_EQ(parse(R"({"w":5000,"full":true})").width, 5000u);
    EXPECT_EQ(parse(R"({"full":true})").width, 7680u);
    EXPECT_EQ(parse(R"({"w":18446744073709551615})").width, 1280u);
    EXPECT_EQ(parse(R"({"q":0})").quality, 1);
    EXPECT_EQ(parse(R"({"q":250})").quality, 100);
    EXPECT_TRUE(parse(R"({"gray":1})").gray);
    EXPECT_TRUE(parse(R"({"gray":true})").gray);
    EXPECT_EQ(parse(R"({"r":" 0.1,0.2,0.5,0.3 "})").region, (FractionRect{0.1, 0.2, 0.5, 0.3}));
    EXPECT_FALSE(parse(R"({"r":"0.9,0.9,0.2,0.2"})").region) << "a refused r leaves no region";
    EXPECT_EQ(parse(R"({"since":"ABCDEF0123456789"})").since, "ABCDEF0123456789");
    // Every other JSON type of every key counts as absent.
    for (const char* other : {"null", "\"1\"", "1.5", "-3", "[1]", "{\"a\":1}", "false", "0", "2"}) {
        for (const char* key : {"w", "q", "gray", "full", "r", "since"}) {
            const std::string text = std::string("{\"") + key + "\":" + other + "}";
            const SnapshotOptions got = parse(text.c_str());
            SnapshotOptions want;
            const std::string v = other;
            if (std::string(key) == "w" && (v == "0" || v == "2")) want.width = 160;
            if (std::string(key) == "q" && v == "0") want.quality = 1;
            if (std::string(key) == "q" && v == "2") want.quality = 2;
            if (std::string(key) == "since" && v == "\"1\"") want.since = "1";
            EXPECT_EQ(got, want) << text;
        }
    }
    EXPECT_EQ(parse("[1,2]"), (SnapshotOptions{}));
}

TEST(SnapshotOptions, SinceIsEmptyOrSixteenHexDigits) {
    EXPECT_TRUE(is_valid_since(""));
    EXPECT_TRUE(is_valid_since("0123456789abcdef"));
    EXPECT_TRUE(is_valid_since("0123456789ABCDEF"));
    EXPECT_FALSE(is_valid_since("0123456789abcde"));
    EXPECT_FALSE(is_valid_since("0123456789abcdef0"));
    EXPECT_FALSE(is_valid_since("0123456789abcdeg"));
    EXPECT_FALSE(is_valid_since(" 123456789abcdef"));
}

std::string tok_of(const base::Result<Snapshot>& s) {
    if (!s) return "error: " + s.error().message();
    return std::visit([](const auto& v) { return v.tok; }, *s);
}

TEST_F(PictureDesk, SnapshotsAnswerTheSameTokAChangedAreaOrTheWholePicture) {
    SnapshotOptions options;
    auto first = take_snapshot(memory, options);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(std::holds_alternative<SnapshotPicture>(*first));
    const auto& whole = std::get<SnapshotPicture>(*first);
    EXPECT_EQ(whole.tok.size(), 16u);
    EXPECT_TRUE(whole.changes.empty());
    EXPECT_EQ(whole.area, WHOLE_SCREEN);
    EXPECT_EQ(whole.width, 640u);
    EXPECT_EQ(whole.height, 360u);
    auto decoded = test::decode_jpeg(whole.jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 640);

    options.since = whole.tok;
    auto still = take_snapshot(memory, options);
    ASSERT_TRUE(still);
    ASSERT_TRUE(std::holds_alternative<SnapshotUnchanged>(*still));
    EXPECT_EQ(tok_of(still), whole.tok);
    EXPECT_EQ(snapshot_json(*still), json::parse(R"({"same":true,"tok":")" + whole.tok + R"("})"));

    // One cell (column 3, row 2 of 120x120 cells) turns white.
    sim::capture_world()->paints.push_back({platform::EdgeRect{360, 240, 480, 360}, 0xFFFFFFFF});
    auto changed = take_snapshot(memory, options);
    ASSERT_TRUE(changed);
    ASSERT_TRUE(std::holds_alternative<SnapshotPicture>(*changed));
    const auto& area = std::get<SnapshotPicture>(*changed);
    EXPECT_NE(area.tok, whole.tok);
    ASSERT_EQ(area.changes.size(), 1u);
    EXPECT_DOUBLE_EQ(area.changes[0].x, 3.0 / 16);
    EXPECT_DOUBLE_EQ(area.changes[0].y, 2.0 / 9);
    EXPECT_DOUBLE_EQ(area.area.x, 360.0 / 1920);
    EXPECT_DOUBLE_EQ(area.area.w, 120.0 / 1920);
    EXPECT_EQ(area.width, 120u);
    EXPECT_EQ(area.height, 120u);
    const auto j = snapshot_json(*changed);
    EXPECT_EQ(j["box"], json::parse(R"({"h":0.111,"w":0.063,"x":0.188,"y":0.222})"));
    EXPECT_EQ(j["iw"], 120);
    EXPECT_EQ(j["w"], 1920);
    EXPECT_EQ(j["link"], "none");
    EXPECT_EQ(j.size(), 13u);

    // A bad since is refused and the memory stays; upper-case hex never matches, so the whole picture comes.
    options.since = "xyz";
    EXPECT_EQ(tok_of(take_snapshot(memory, options)),
              "error: since must be the tok from the previous snapshot, 16 hex characters. Leave it off for a new "
              "picture.");
    options.since = area.tok;
    EXPECT_TRUE(std::holds_alternative<SnapshotUnchanged>(*take_snapshot(memory, options)));
    for (auto& c : options.since) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto upper = take_snapshot(memory, options);
    ASSERT_TRUE(upper);
    EXPECT_TRUE(std::get<SnapshotPicture>(*upper).changes.empty());
}

TEST_F(PictureDesk, ARegionSnapshotIsCutGrayedAndKeyedByItsRegion) {
    SnapshotOptions options;
    options.region = FractionRect{0.5, 0.5, 0.5, 0.5};
    options.gray = true;
    auto shot = take_snapshot(memory, options);
    ASSERT_TRUE(shot) << shot.error().message();
    const auto& picture = std::get<SnapshotPicture>(*shot);
    EXPECT_EQ(picture.area, (FractionRect{0.5, 0.5, 0.5, 0.5}));
    EXPECT_EQ(picture.width, 640u);
    EXPECT_EQ(picture.height, 540u * 640 / 960);
    auto decoded = test::decode_jpeg(picture.jpeg);
    ASSERT_TRUE(decoded);
    const auto px = decoded->at(100, 100);
    EXPECT_NEAR(px[0], px[2], 4) << "gray";
    options.region = FractionRect{0, 0, 0.5, 0.5};
    EXPECT_NE(tok_of(take_snapshot(memory, options)), picture.tok);

    // On a white screen, a since from one region compared with another region finds nothing changed: the answer is
    // "same", with the new region's own tok.
    sim::capture_world()->paints.push_back({platform::EdgeRect{0, 0, 1920, 1080}, 0xFFFFFFFF});
    options.since.clear();
    options.gray = false;
    const std::string left = tok_of(take_snapshot(memory, options));
    options.region = FractionRect{0.75, 0, 0.25, 0.25};
    options.since = left;
    auto right = take_snapshot(memory, options);
    ASSERT_TRUE(right);
    ASSERT_TRUE(std::holds_alternative<SnapshotUnchanged>(*right));
    EXPECT_NE(tok_of(right), left);

    sim::capture_world()->copy_no_screen = true;
    EXPECT_EQ(tok_of(take_snapshot(memory, options)), "error: No screen was found.");
    sim::capture_world()->copy_no_screen = false;
    sim::with_picture_world([](sim::PictureWorld& w) { w.jpeg.extra_bytes = 1'500'001; });
    EXPECT_EQ(tok_of(take_snapshot(memory, options)), "error: The picture was too large. Lower w or q, or pass gray=1.");
}

TEST(ChangedRects, EightRunsStayApartAndNineBecomeOneBound) {
    std::vector<GridCell> eight;
    for (std::uint32_t r = 0; r < 8; ++r) eight.emplace_back(r, r);
    const FractionRect box{0.5, 0, 0.5, 0.9};
    const auto apart = changed_rects(eight, box);
    ASSERT_EQ(apart.size(), 8u);
    EXPECT_DOUBLE_EQ(apart[7].x, 0.5 + 7.0 / 16 * 0.5);
    EXPECT_DOUBLE_EQ(apart[7].h, 0.1);
    auto nine = eight;
    nine.emplace_back(15, 8);
    const auto bound = changed_rects(nine, WHOLE_SCREEN);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_DOUBLE_EQ(bound[0].x, 0);
    EXPECT_DOUBLE_EQ(bound[0].w, 1);
    EXPECT_DOUBLE_EQ(bound[0].h, 1);
    // A run of neighbours is one rectangle; cells outside the grid are ignored.
    const auto run = changed_rects({{2, 4}, {3, 4}, {4, 4}, {16, 0}, {0, 9}}, WHOLE_SCREEN);
    ASSERT_EQ(run.size(), 1u);
    EXPECT_DOUBLE_EQ(run[0].w, 3.0 / 16);
}

void script_words(std::vector<sim::SimOcrLine> lines) {
    sim::with_picture_world([&](sim::PictureWorld& w) { w.ocr.lines = std::move(lines); });
}

sim::SimOcrWord word(std::u16string text, float x = 0, float y = 0, float w = 10, float h = 10) {
    return sim::SimOcrWord{std::move(text), platform::OcrWordBox{x, y, w, h}, false};
}

TEST_F(PictureDesk, OcrScalesWideScreensForTheEngineAndItsWordsBack) {
    script_words({{{word(u"Save", 100, 50, 41, 13)}}});
    auto read = read_screen_text(std::nullopt);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->orig, "screen");
    ASSERT_EQ(read->words.size(), 1u);
    EXPECT_EQ(read->words[0], (RecognizedWord{"Save", 150, 75, 62, 20}));
    EXPECT_EQ(recognized_text_json(*read),
              json::parse(R"({"n":1,"orig":"screen","unit":"px","words":[{"h":20,"t":"Save","w":62,"x":150,"y":75}]})"));

    // A region up to 1280 wide goes to the engine as it is, and its words come back unchanged.
    auto region = read_screen_text(FractionRect{0, 0, 1280.0 / 1920, 0.5});
    ASSERT_TRUE(region);
    EXPECT_EQ(region->orig, "region");
    EXPECT_EQ(region->words[0], (RecognizedWord{"Save", 100, 50, 41, 13}));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    sim::with_picture_world([&](sim::PictureWorld& w) { seen = w.ocr.pictures; });
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}, {1280, 540}}));

    // A region of 6 x 30 pixels passes the region check and is too small to read.
    EXPECT_EQ(error_text(read_screen_text(FractionRect{0, 0, 6.0 / 1920, 30.0 / 1080})),
              "OCR needs a picture. Pass r=x,y,w,h or call it with no r for the whole screen.");
}

TEST_F(PictureDesk, OcrKeepsFortyLinesOfFortyWordsAtMostAHundredCleanWords) {
    std::vector<sim::SimOcrLine> lines(45);
    for (auto& line : lines)
        for (int i = 0; i < 45; ++i) line.words.push_back(word(u"w" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26))));
    script_words(lines);
    auto many = read_screen_text(std::nullopt);
    ASSERT_TRUE(many);
    EXPECT_EQ(many->words.size(), 100u);
    EXPECT_EQ(many->words[40].text, "wa") << "the second line starts after the first line's 40 words";

    const std::u16string fifty(50, u'x');
    std::u16string lone(1, u'\xD800');
    script_words({{{word(fifty), word(u"\x01"), word(u" \u3000 "), word(u"a\x7F\x9F" u"b"), word(lone)}},
                  {{word(u"skipped")}, true},
                  {{sim::SimOcrWord{u"gone", {}, true}, word(u"last")}}});
    auto clean = read_screen_text(std::nullopt);
    ASSERT_TRUE(clean);
    std::vector<std::string> texts;
    for (const auto& w : clean->words) texts.push_back(w.text);
    EXPECT_EQ(texts, (std::vector<std::string>{std::string(40, 'x'), "ab", "\xEF\xBF\xBD", "last"}));
}

TEST_F(PictureDesk, EachOcrFailureHasItsSentenceAndTheTextProbeCountsItAsNotFound) {
    using F = platform::OcrFailure;
    const std::vector<std::pair<F, std::string>> cases = {
        {F::no_engine, "Windows OCR has no language. Add a language in Windows settings, or use GET /ui."},
        {F::no_buffer, "OCR could not read the picture."},
        {F::no_bitmap, "OCR could not read the picture. Try a smaller r=x,y,w,h."},
        {F::not_started, "OCR did not run. Try a smaller r=x,y,w,h."},
        {F::not_finished, "OCR did not finish. Try a smaller r=x,y,w,h."},
        {F::no_lines, "OCR returned no lines."},
    };
    script_words({{{word(u"Hello")}}});
    for (const auto& [failure, sentence] : cases) {
        sim::with_picture_world([f = failure](sim::PictureWorld& w) { w.ocr.fails_at = f; });
        EXPECT_EQ(error_text(read_screen_text(std::nullopt)), sentence);
        EXPECT_FALSE(ocr_screen_has_text("hello"));
    }
    sim::capture_world()->copy_fails = true;
    EXPECT_EQ(error_text(read_screen_text(std::nullopt)), "No screen was found.");
}

TEST_F(PictureDesk, ARecognitionThatNeverFinishesIsCancelledAtItsLimit) {
    OCR_WAIT_LIMIT_MS = 100;
    script_words({{{word(u"Hello")}}});
    sim::with_picture_world([](sim::PictureWorld& w) { w.ocr.never_finishes = true; });
    EXPECT_EQ(error_text(read_screen_text(std::nullopt)), "OCR did not finish. Try a smaller r=x,y,w,h.");
    EXPECT_FALSE(ocr_screen_has_text("hello"));
    sim::with_picture_world([](sim::PictureWorld& w) {
        EXPECT_EQ(w.ocr.cancelled, 2u);
        EXPECT_EQ(w.ocr.open_readings, 0u);
        w.ocr.never_finishes = false;
    });
    EXPECT_TRUE(ocr_screen_has_text("hello")) << "the next reading works again";
}

TEST_F(PictureDesk, TheTextProbeFindsATextInOneWordOrAcrossWordsAndLines) {
    script_words({{{word(u"Say"), word(u"Hello")}}, {{word(u"World!")}}});
    EXPECT_TRUE(ocr_screen_has_text("  hello world "));
    EXPECT_TRUE(ocr_screen_has_text("ELL"));
    EXPECT_TRUE(ocr_screen_has_text("say hello world!"));
    EXPECT_FALSE(ocr_screen_has_text("hello  world"));
    EXPECT_FALSE(ocr_screen_has_text("   "));
    EXPECT_FALSE(ocr_screen_has_text("goodbye"));
}

}  // namespace
}  // namespace quill::actions
