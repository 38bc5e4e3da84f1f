// Text recognition as the screen capture meets it: sentences drawn as screens
// show them (several fonts of Debian's font packages, 11–20 px, light and
// dark grounds, anti-aliased) in six languages, read by the warm
// recognition child. Reports character accuracy against the drawn text and
// the time from the end of the drag (the rectangle cut from the frozen
// screen) to the recognised text, for each enlargement factor asked for.
//
//   ocr_bench [--scales 0,1,2,3] [--quick]
//
// Scale 0 is the product's own choice (recognition_scale). Beside the
// timings, Debian's tesseract command on the same rectangles, as installed
// and on one thread. Run it through bench/ocr/run.sh, which pins it all to
// two CPUs.
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "desktop/core/ocr_text.h"
#include "desktop/ocr/recognition.h"
#include "desktop/ocr/screen_reader.h"
#include "desktop/platform/screen_capture.h"

using namespace zemo::desktop;
using Clock = std::chrono::steady_clock;

namespace {

// Every font is combined with every size, both grounds and every sentence: English gives 3 × 6 × 2
// × 6 = 216 lines, Chinese with two fonts 144. The first name only labels the results; the second
// is looked up among the installed data and passed to the recogniser.
struct Language {
  const char* code;       // ours
  const char* tesseract;  // the recogniser's
  std::vector<const char*> fonts;
  std::vector<const char*> sentences;
};

const std::vector<Language> LANGUAGES = {
    {"en", "eng", {"DejaVu Sans", "Liberation Serif", "Noto Sans"},
     {"The committee approved the new budget on Tuesday morning.",
      "Please restart your computer to finish installing updates.",
      "She bought fresh bread, cheese and olives at the market.",
      "The museum opens at nine and closes early on Sundays.", "Click the link below to reset your password.",
      "Heavy rain is expected across the region this weekend."}},
    {"fr", "fra", {"DejaVu Sans", "Liberation Serif", "Noto Sans"},
     {"Le comité a approuvé le nouveau budget mardi matin.",
      "Veuillez redémarrer l'ordinateur pour terminer la mise à jour.",
      "Elle a acheté du pain frais, du fromage et des olives.",
      "Le musée ouvre à neuf heures et ferme tôt le dimanche.", "Cliquez sur le lien ci-dessous pour changer le mot de passe.",
      "De fortes pluies sont attendues dans la région ce week-end."}},
    {"de", "deu", {"DejaVu Sans", "Liberation Serif", "Noto Sans"},
     {"Der Ausschuss hat den neuen Haushalt am Dienstag gebilligt.",
      "Bitte starten Sie den Computer neu, um die Installation abzuschließen.",
      "Sie kaufte frisches Brot, Käse und Oliven auf dem Markt.",
      "Das Museum öffnet um neun Uhr und schließt sonntags früher.", "Klicken Sie auf den Link, um Ihr Passwort zurückzusetzen.",
      "Am Wochenende wird in der ganzen Region starker Regen erwartet."}},
    {"ru", "rus", {"DejaVu Sans", "Liberation Serif", "Noto Sans"},
     {"Комитет утвердил новый бюджет во вторник утром.",
      "Перезагрузите компьютер, чтобы завершить установку обновлений.",
      "Она купила свежий хлеб, сыр и оливки на рынке.",
      "Музей открывается в девять и рано закрывается по воскресеньям.", "Нажмите на ссылку ниже, чтобы сбросить пароль.",
      "В выходные во всём регионе ожидаются сильные дожди."}},
    {"zh", "chi_sim", {"Noto Sans CJK SC", "Noto Serif CJK SC"},
     {"委员会在星期二上午批准了新的预算。", "请重新启动计算机以完成更新的安装。", "她在市场上买了新鲜的面包、奶酪和橄榄。",
      "博物馆九点开门，星期天提前关门。", "点击下面的链接即可重新设置密码。", "本周末整个地区预计将有大雨。"}},
    {"ja", "jpn", {"Noto Sans CJK JP", "Noto Serif CJK JP"},
     {"委員会は火曜日の朝に新しい予算を承認した。", "更新を完了するにはコンピューターを再起動してください。",
      "彼女は市場で新鮮なパンとチーズを買った。", "博物館は九時に開き、日曜日は早く閉まります。",
      "下のリンクをクリックしてパスワードを再設定してください。", "今週末は地域全体で大雨が予想されます。"}},
};

const int SIZES[] = {11, 12, 14, 16, 18, 20};

// Decides whether spaces count, which sizes belong to the goal and which size table a line enters.
// A further language written without spaces has to be added here, or it is scored by the rules for
// Latin text.
bool cjk_language(const Language& l) { return std::strcmp(l.tesseract, "chi_sim") == 0 || std::strcmp(l.tesseract, "jpn") == 0; }

// White space normalised: runs become one space; none at all for CJK text,
// where the recogniser's spaces are not the text's.
std::u32string normal(const std::string& s, bool cjk) {
  // Works on code points, so an accented letter or a Chinese character counts as one. A space is
  // only kept after something else, which drops leading ones, and the last loop drops a trailing
  // one: " a \n b " becomes "a b", or "ab" for CJK.
  std::u32string out;
  for (char32_t c : zemo::utf8::decode(s)) {
    if (zemo::utf8::is_space(c)) {
      if (!cjk && !out.empty() && out.back() != U' ') out.push_back(U' ');
      continue;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

// Levenshtein distance with two rows instead of the whole table: before round i, prev[j] is the
// distance between the first i - 1 characters of a and the first j of b. For "ab" against "b" the
// rows are 0 1, then 1 1, then 2 1, so the answer is 1. If a is empty, the first row already gives
// the length of b.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // The swap at the end of each round has put the finished row into prev, so the result is read
  // from there and not from cur.
  return prev[b.size()];
}

// The lines drawn on a screen-sized picture (1920 × 1080, the ground colour
// around them), as the frozen screen holds them; gives the text's rectangle.
struct Drawn {
  // Four bytes a pixel without padding between rows: 7680 bytes a row, 8294400 in all. It is a
  // copy, because the image it comes from ends with draw().
  std::vector<std::uint8_t> screen;
  int width = 1920, height = 1080;
  QRect rect;
};

Drawn draw(const QStringList& lines, const char* family, int px, bool dark) {
  Drawn d;
  QImage img(d.width, d.height, QImage::Format_RGB32);
  QColor ground = dark ? QColor(30, 32, 36) : QColor(250, 250, 250);
  img.fill(ground);
  QFont font(family);
  font.setPixelSize(px);
  QPainter p(&img);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.setFont(font);
  p.setPen(dark ? QColor(225, 225, 225) : QColor(25, 25, 25));
  QFontMetrics m(font);
  int w = 0;
  for (const auto& l : lines) w = std::max(w, m.horizontalAdvance(l));
  // The top left corner of the text. drawText wants the baseline, hence the ascent added to y
  // below. The rectangle leaves 6 pixels of ground at each side and 5 above and below, so it
  // starts at 194, 295.
  int x = 200, y = 300;
  for (int i = 0; i < lines.size(); ++i) p.drawText(x, y + i * m.lineSpacing() + m.ascent(), lines[i]);
  p.end();
  // The reader's rectangle: a few pixels of ground around the text.
  d.rect = QRect(x - 6, y - 5, w + 12, static_cast<int>(lines.size()) * m.lineSpacing() + 10);
  d.screen.assign(img.constBits(), img.constBits() + static_cast<std::size_t>(img.bytesPerLine()) * img.height());
  return d;
}

struct Tally {
  std::size_t chars = 0, errors = 0, lines = 0;
  // The errors of a line are capped at its length, so one reading full of surplus characters
  // cannot spoil the other lines: 80 errors against 55 drawn characters count as 55. The cap also
  // keeps the unsigned subtraction in accuracy() from wrapping.
  void add(std::size_t c, std::size_t e) { chars += c, errors += std::min(e, c), ++lines; }
  // Weighted by characters, not by lines: 3 errors in 200 characters give 98.5. A tally without
  // lines gives 0, which then means nothing was measured.
  double accuracy() const { return chars ? 100.0 * (chars - errors) / chars : 0; }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Takes the sample at q times the count, rounded down, and at most the last one: for 0.9, 20
// samples give index 18, the nineteenth smallest, while 5 samples give index 4, the largest.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

// From the end of the drag: the rectangle cut from the frozen screen in
// grey, read in the child, joined.
std::string read_rect(RecognitionClient& client, const Drawn& d, const std::string& langs, double scale, double* ms) {
  // The picture is drawn before this point, so the time holds the cut, the round trip to the child
  // and the joining, but no painting.
  auto t0 = Clock::now();
  GrayImage g = gray_region(d.screen.data(), d.width, d.height, d.rect.x(), d.rect.y(), d.rect.width(), d.rect.height());
  RecognizeOptions o;
  o.scale = scale;
  std::string text = join_layout(client.recognize(g, langs, o));
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return text;
}

// The automatic choice as the client makes it (ScreenReader::read).
std::string read_auto(RecognitionClient& client, const Drawn& d, const OcrLanguagePlan& plan, double scale, double* ms) {
  auto t0 = Clock::now();
  GrayImage g = gray_region(d.screen.data(), d.width, d.height, d.rect.x(), d.rect.y(), d.rect.width(), d.rect.height());
  double confidence = 0, wider_confidence = 0;
  RecognizeOptions o;
  o.scale = scale;
  // recognize() reports its confidence through this pointer. The second reading gets a variable of
  // its own, so that the two can be compared afterwards.
  o.confidence = &confidence;
  OcrLayout layout = client.recognize(g, plan.languages, o);
  // The second reading falls inside the measured time, so lines read twice show up in the
  // automatic median and p90.
  if (!plan.wider.empty() && confidence < WIDER_READING_BELOW) {
    o.confidence = &wider_confidence;
    OcrLayout other = client.recognize(g, plan.wider, o);
    // The wider reading must be strictly better; on a tie the first one stays. If 40 is below the
    // limit, a first reading at 40 loses to a second at 55.
    if (wider_confidence > confidence) layout = std::move(other);
  }
  std::string text = join_layout(layout);
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the options and Qt: a process started as the recognition child does its
  // work inside this call and leaves with the status. A negative status means this is the
  // benchmark itself.
  if (int status = run_recognition_child_if_requested(argc, argv); status >= 0) return status;
  std::vector<double> scales = {0, 1, 2, 3};
  bool quick = false;
  bool paragraphs_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scales") == 0 && i + 1 < argc) {
      scales.clear();
      // strtok cuts the argument in place, so "0,2.5" yields 0 and 2.5. Without a value after it,
      // --scales is passed over and the default list stays.
      for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ",")) scales.push_back(std::atof(t));
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--paragraphs") == 0) {
      paragraphs_only = true;  // the 10-line paragraph alone (for a profiler)
    }
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt picks its platform when this object is built, so the variable has to be set before. The 0
  // in that call leaves a value already in the environment as it is.
  QGuiApplication app(argc, argv);
  auto tessdata = pick_tessdata(tessdata_candidates());
  if (!tessdata) {
    std::fprintf(stderr, "no recognition data installed\n");
    return 1;
  }
  auto installed = installed_tesseract_languages(*tessdata);
  std::printf("language data: %s\n", tessdata->string().c_str());

  for (double scale : scales) {
    // Client and tallies are made anew for each scale, so no result carries over from one factor
    // to the next.
    RecognitionClient client(*tessdata);
    std::map<std::string, Tally> by_lang_small, by_lang_goal, by_lang_all, by_lang_auto;
    std::vector<double> auto_ms;
    const OcrLanguagePlan auto_plan = plan_ocr_languages("auto", installed);
    client.prepare(auto_plan.languages);
    if (!auto_plan.wider.empty()) client.prepare(auto_plan.wider);
    std::map<int, Tally> latin_by_size, cjk_by_size;
    // These hold the two fixed language pairs, not the automatic plan: auto_ is eng+chi_sim,
    // auto2_ is chi_sim+eng. Only English and Chinese lines enter them, so "latin" here means
    // English.
    Tally auto_latin, auto_zh, auto2_latin, auto2_zh;
    std::vector<double> line_ms;
    for (const auto& lang : LANGUAGES) {
      // With paragraphs alone the line tallies stay empty: the tables print no rows, and the
      // medians over all lines print 0.
      if (paragraphs_only) break;
      // A language skipped here never enters by_lang_all, so it has no row in the table either.
      if (std::find(installed.begin(), installed.end(), lang.tesseract) == installed.end()) {
        std::printf("  (skipping %s: %s not installed)\n", lang.code, lang.tesseract);
        continue;
      }
      client.prepare(lang.tesseract);
      bool cjk = cjk_language(lang);
      for (const char* font : lang.fonts)
        for (int px : SIZES)
          for (bool dark : {false, true})
            for (const char* sentence : lang.sentences) {
              // The quick run keeps 12, 16 and 20 px on the light ground, which leaves 54 of the
              // 216 English lines.
              if (quick && (px % 4 != 0 || dark)) continue;
              Drawn d = draw({QString::fromUtf8(sentence)}, font, px, dark);
              double ms = 0;
              std::string got = read_rect(client, d, lang.tesseract, scale, &ms);
              // The first picture of a language also loads its data; the
              // client's child has it loaded ahead.
              line_ms.push_back(ms);
              auto want = normal(sentence, cjk);
              std::size_t e = edit_distance(want, normal(got, cjk));
              if (e && std::getenv("ZEMO_BENCH_SHOW"))
                std::printf("    %s %s %dpx%s: %s | %s\n", lang.code, font, px, dark ? " dark" : "", sentence,
                            got.c_str());
              by_lang_all[lang.code].add(want.size(), e);
              (cjk ? cjk_by_size : latin_by_size)[px].add(want.size(), e);
              // From the sizes above, only 11 px counts as smaller for Latin and Cyrillic, and 11
              // and 12 px for CJK.
              bool goal = cjk ? px >= 14 : px >= 12;
              (goal ? by_lang_goal : by_lang_small)[lang.code].add(want.size(), e);
              // The automatic choice, for every language.
              {
                // Reads the same picture as the fixed-language reading above, so the columns of a
                // row differ only in how the languages were chosen.
                double pms = 0;
                std::string a = read_auto(client, d, auto_plan, scale, &pms);
                by_lang_auto[lang.code].add(want.size(), edit_distance(want, normal(a, cjk)));
                auto_ms.push_back(pms);
              }
              // Chinese + Latin in both orders, for comparison.
              if (std::strcmp(lang.code, "en") == 0 || std::strcmp(lang.code, "zh") == 0) {
                // read_rect() needs somewhere to put its time, but only the accuracy of these two
                // readings is kept.
                double ams = 0;
                std::string a = read_rect(client, d, "eng+chi_sim", scale, &ams);
                (cjk ? auto_zh : auto_latin).add(want.size(), edit_distance(want, normal(a, cjk)));
                std::string b = read_rect(client, d, "chi_sim+eng", scale, &ams);
                (cjk ? auto2_zh : auto2_latin).add(want.size(), edit_distance(want, normal(b, cjk)));
              }
            }
    }
    // A 10-line paragraph of 14 px text.
    QStringList para;
    for (int i = 0; i < 10; ++i)
      para << QString("Line %1: the quarterly report shows steady growth in every region we serve.").arg(i + 1);
    std::vector<double> para_ms;
    client.prepare("eng");
    Tally para_acc;
    for (int r = 0; r < (paragraphs_only ? 40 : quick ? 3 : 8); ++r) {
      // Odd rounds are dark, so 8 rounds split evenly between the two grounds, while the 3 quick
      // ones are two light and one dark.
      Drawn d = draw(para, "DejaVu Sans", 14, r % 2 == 1);
      double ms = 0;
      std::string got = read_rect(client, d, "eng", scale, &ms);
      para_ms.push_back(ms);
      if (std::getenv("ZEMO_BENCH_SHOW")) std::printf("    paragraph %s: %.0f ms\n", r % 2 ? "dark" : "light", ms);
      // The drawn lines are joined by single spaces because normal() turns each line break in the
      // reading into one as well.
      auto want = normal(para.join(" ").toStdString(), false);
      para_acc.add(want.size(), edit_distance(want, normal(got, false)));
    }
    // One warm line, timed apart from the language-data loads above; beside
    // each, the peer a reader has without us: Debian's tesseract command on
    // the same rectangle (a process of its own that loads the data each time).
    std::vector<double> warm_line_ms, cli_line_ms, cli_para_ms, cli1_line_ms, cli1_para_ms;
    // The last argument is put in front of the command for the shell, so it is either empty or an
    // assignment ending in a space.
    auto cli = [](const Drawn& d, const char* langs, const char* env) {
      GrayImage g = gray_region(d.screen.data(), d.width, d.height, d.rect.x(), d.rect.y(), d.rect.width(),
                                d.rect.height());
      // The image uses the grey pixels in place without copying them, so g has to outlive it. The
      // row length is given because Qt would otherwise expect rows padded to four bytes.
      QImage img(g.pixels.data(), g.width, g.height, g.width, QImage::Format_Grayscale8);
      img.save("/tmp/zemo-ocr-bench.png");
      // Started after the picture is saved: writing the file is not charged to the command, but
      // starting the process, reading the file and loading the data are.
      auto t0 = Clock::now();
      std::string cmd = std::string(env) + "tesseract /tmp/zemo-ocr-bench.png /tmp/zemo-ocr-bench -l " + langs +
                        " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return -1.0;
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    // Each round times our reading and both forms of the command on the same picture in turn, so a
    // slow spell of the machine tends to touch all three. Paragraphs go to the command only in the
    // first 8 rounds, or 3 when quick, as many as our own paragraph readings in those runs.
    for (int r = 0; r < (quick ? 5 : 20); ++r) {
      Drawn d = draw({"Please restart your computer to finish installing updates."}, "DejaVu Sans", 14, r % 2);
      double ms = 0;
      read_rect(client, d, "eng", scale, &ms);
      warm_line_ms.push_back(ms);
      cli_line_ms.push_back(cli(d, "eng", ""));
      cli1_line_ms.push_back(cli(d, "eng", "OMP_THREAD_LIMIT=1 "));
      if (r < (quick ? 3 : 8)) {
        Drawn p = draw(para, "DejaVu Sans", 14, r % 2 == 1);
        cli_para_ms.push_back(cli(p, "eng", ""));
        cli1_para_ms.push_back(cli(p, "eng", "OMP_THREAD_LIMIT=1 "));
      }
    }

    // The text of the factor is cut to three characters, so 2 prints as 2.0.
    std::printf("\nscale %s\n", scale == 0 ? "auto (product)" : std::to_string(scale).substr(0, 3).c_str());
    std::printf("  %-4s %10s %10s %10s %10s\n", "lang", "goal size", "smaller", "all", "automatic");
    // Rows come in the alphabetical order of the codes. In a quick run Latin and Cyrillic
    // languages have no smaller size, so that column shows 0.00% for an empty tally and not for
    // failed readings.
    for (const auto& [code, t] : by_lang_all)
      std::printf("  %-4s %9.2f%% %9.2f%% %9.2f%% %9.2f%%   (%zu lines)\n", code.c_str(), by_lang_goal[code].accuracy(),
                  by_lang_small[code].accuracy(), t.accuracy(), by_lang_auto[code].accuracy(), t.lines);
    std::printf("  automatic reads %s, again with %s below %.0f%% confidence: all lines median %.0f ms, p90 %.0f ms\n",
                auto_plan.languages.c_str(), auto_plan.wider.empty() ? "(nothing)" : auto_plan.wider.c_str(),
                WIDER_READING_BELOW, median(auto_ms), percentile(auto_ms, 0.9));
    std::printf("  by size, Latin/Cyrillic:");
    for (const auto& [px, t] : latin_by_size) std::printf(" %dpx %.1f%%", px, t.accuracy());
    std::printf("\n  by size, CJK:");
    for (const auto& [px, t] : cjk_by_size) std::printf(" %dpx %.1f%%", px, t.accuracy());
    std::printf("\n  automatic (eng+chi_sim): English %.2f%%, Chinese %.2f%%\n", auto_latin.accuracy(), auto_zh.accuracy());
    std::printf("  automatic (chi_sim+eng): English %.2f%%, Chinese %.2f%%\n", auto2_latin.accuracy(), auto2_zh.accuracy());
    std::printf("  one line (warm, 14 px): median %.0f ms, p90 %.0f ms; all lines median %.0f ms\n", median(warm_line_ms),
                percentile(warm_line_ms, 0.9), median(line_ms));
    std::printf("  10-line paragraph (14 px): median %.0f ms, p90 %.0f ms, accuracy %.2f%%\n", median(para_ms),
                percentile(para_ms, 0.9), para_acc.accuracy());
    // A ratio below 1 means ours is faster: 30 ms against 120 ms prints 0.25.
    std::printf("  peer, tesseract command on the same rectangle: line median %.0f ms (ours/peer %.2f), "
                "paragraph median %.0f ms (ours/peer %.2f)\n",
                median(cli_line_ms), median(warm_line_ms) / median(cli_line_ms), median(cli_para_ms),
                median(para_ms) / median(cli_para_ms));
    std::printf("  peer on one thread (OMP_THREAD_LIMIT=1): line median %.0f ms (ours/peer %.2f), "
                "paragraph median %.0f ms (ours/peer %.2f)\n",
                median(cli1_line_ms), median(warm_line_ms) / median(cli1_line_ms), median(cli1_para_ms),
                median(para_ms) / median(cli1_para_ms));
    // Shows the results of each scale as soon as they are ready, even when the output goes to a
    // file or a pipe.
    std::fflush(stdout);
  }
  return 0;
}
