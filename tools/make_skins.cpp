// Draws the skin pictures of the forms (forms/skins/*.png) into the folder given as the argument.
//
//   make_skins <output folder>
//
// Every picture is drawn from code so that the skins can be remade or adjusted at any time.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QString>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Set once in main before any Make function runs; Save joins each file name onto it.
QString g_outDir;
// Counts failed writes. Drawing goes on after a failure so every other picture is still written,
// and main turns any nonzero count into exit status 1.
int g_failures = 0;

// A failed write is reported on standard error and counted, but it does not stop the run.
void Save(const QImage& image, const QString& name) {
  const QString path = QDir(g_outDir).filePath(name);
  // Quality 0 asks the PNG writer for its strongest compression.
  if (!image.save(path, "PNG", 0)) {
    std::fprintf(stderr, "make_skins: cannot write %s\n", qPrintable(path));
    ++g_failures;
  }
}

// A premultiplied canvas cleared to transparent, so only the pixels that get drawn become visible;
// callers convert it with Straight before saving.
QImage Transparent(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// Converts premultiplied pixels to straight, non-premultiplied ARGB32, the form in which the PNG
// files are written.
QImage Straight(const QImage& image) { return image.convertToFormat(QImage::Format_ARGB32); }

// A small deterministic generator, so that every run draws the same pictures.
class Dice {
 public:
  explicit Dice(std::uint32_t seed) : state_(seed) {}
  double Next() {  // 0 <= x < 1
    // The state is unsigned, so the multiply and add wrap modulo 2^32 and never overflow into
    // undefined behaviour.
    state_ = state_ * 1664525u + 1013904223u;
    // Keeps the top 24 bits and divides by 2^24. Even the largest state gives (2^24-1)/2^24, so
    // the result never reaches 1.
    return (state_ >> 8) / double(1u << 24);
  }
  // Scales Next onto the span from low up to high; for example, Range(0.6, 1.9) with Next at 0.5
  // gives 1.25.
  double Range(double low, double high) { return low + (high - low) * Next(); }

 private:
  std::uint32_t state_;
};

// ---- main window frame

void MakeMainFrame() {
  // An opaque RGB32 background: a blue band over the top 202 rows and grey over the other 378, 580
  // rows in all.
  QImage image(540, 580, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(QRect(0, 0, 540, 202), QColor(0, 183, 238));
  p.fillRect(QRect(0, 202, 540, 378), QColor(233, 229, 229));
  p.end();
  Save(image, "main_frame_bg.png");
}

// ---- title-bar buttons

void MakeTitleMin() {
  // One colour per state; the state number indexes both this array and the file name, title_min_0
  // to title_min_2.
  const QColor colors[3] = {QColor(255, 255, 255), QColor(102, 102, 102), QColor(51, 51, 51)};
  for (int state = 0; state < 3; ++state) {
    QImage image = Transparent(25, 25);
    QPainter p(&image);
    // An 11x3 bar centred across the 25-pixel square: 7 + 11 + 7 = 25.
    p.fillRect(QRect(7, 11, 11, 3), colors[state]);
    p.end();
    Save(Straight(image), QString("title_min_%1.png").arg(state));
  }
}

QImage CrossImage(const QColor& color) {
  QImage image = Transparent(25, 25);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The clip trims the corners of the 2-pixel diagonal strokes that would stick out past the 11x11
  // box at (7, 7).
  p.setClipRect(QRect(7, 7, 11, 11));
  QPen pen(color, 2.0, Qt::SolidLine, Qt::FlatCap);
  p.setPen(pen);
  p.drawLine(QPointF(7.2, 7.2), QPointF(17.8, 17.8));
  p.drawLine(QPointF(17.8, 7.2), QPointF(7.2, 17.8));
  p.end();
  return Straight(image);
}

void MakeTitleClose() {
  // The second set reverses the first, so title_close2 runs from dark red to white where
  // title_close runs from white to dark red.
  const QColor first[3] = {QColor(255, 255, 255), QColor(153, 0, 0), QColor(102, 0, 0)};
  const QColor second[3] = {QColor(102, 0, 0), QColor(153, 0, 0), QColor(255, 255, 255)};
  for (int state = 0; state < 3; ++state) {
    Save(CrossImage(first[state]), QString("title_close_%1.png").arg(state));
    Save(CrossImage(second[state]), QString("title_close2_%1.png").arg(state));
  }
}

// ---- push buttons

QPainterPath Rounded(const QRectF& rect, double radius) {
  // Uses the same radius in x and y; the buttons and the progress pictures all use it.
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// Three 80x20 states: a green gradient with a darker outline, a flat dark green fill, and a
// white-to-grey gradient with a grey outline.
void MakeButton1() {
  // 80x20, the top and the bottom row stay clear.
  const QRectF body(0, 1, 80, 18);
  // Inset by half a pixel, so a 1-pixel pen centred on it falls on whole pixels inside body
  // instead of spreading over two.
  const QRectF outline(0.5, 1.5, 79, 17);
  {
    QImage image = Transparent(80, 20);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient spans rows 1 to 19, the same rows as body.
    QLinearGradient g(0, 1, 0, 19);
    g.setColorAt(0, QColor(140, 194, 0));
    g.setColorAt(1, QColor(135, 176, 2));
    p.setPen(QPen(QColor(100, 138, 0), 1.0));
    p.setBrush(g);
    p.drawPath(Rounded(outline, 3));
    p.end();
    Save(Straight(image), "button1_0.png");
  }
  {
    QImage image = Transparent(80, 20);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(Rounded(body, 3), QColor(76, 105, 1));
    p.end();
    Save(Straight(image), "button1_1.png");
  }
  {
    QImage image = Transparent(80, 20);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 1, 0, 19);
    g.setColorAt(0, QColor(255, 255, 255));
    g.setColorAt(1, QColor(239, 239, 239));
    p.setPen(QPen(QColor(206, 206, 206), 1.0));
    p.setBrush(g);
    p.drawPath(Rounded(outline, 3));
    p.end();
    Save(Straight(image), "button1_2.png");
  }
}

// Three 175x30 states of a rounded red button; states 1 and 2 add a coloured strip along the
// bottom.
void MakeButton2() {
  const QRectF body(0, 0, 175, 30);
  struct Look {
    QColor face;
    bool strip;
    QColor stripColor;
  };
  const Look looks[3] = {
      {QColor(255, 103, 102), false, QColor()},
      {QColor(235, 104, 119), true, QColor(229, 0, 79)},
      {QColor(255, 76, 75), true, QColor(255, 103, 102)},
  };
  for (int state = 0; state < 3; ++state) {
    QImage image = Transparent(175, 30);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = Rounded(body, 4);
    p.fillPath(shape, looks[state].face);
    if (looks[state].strip) {
      // The clip keeps the square strip from painting past the rounded bottom corners; rows 27 to
      // 29 reach the 30-pixel edge.
      p.setClipPath(shape);
      p.fillRect(QRectF(0, 27, 175, 3), looks[state].stripColor);
    }
    p.end();
    Save(Straight(image), QString("button2_%1.png").arg(state));
  }
}

// ---- the second window's drawing: a sitting cat in black strokes on white shapes

void DrawCat(QPainter& p, bool basePicture) {
  // Draws in fixed coordinates on a 640x960 canvas, back to front, so later shapes cover earlier
  // ones, for example the body over the start of the tail. basePicture changes only the eyes, the
  // bow and a body spot.
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(0, 0, 0);
  const QColor paper(255, 255, 255);
  QPen stroke(ink, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

  // Tail, behind the body.
  QPainterPath tail;
  tail.moveTo(430, 800);
  tail.cubicTo(560, 800, 600, 700, 560, 600);
  tail.cubicTo(540, 550, 580, 500, 610, 520);
  // A thick black stroke with a thinner white one on top along the same path leaves a black edge
  // of (26 - 12) / 2 = 7 pixels on each side.
  p.setPen(QPen(ink, 26, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(tail);
  p.setPen(QPen(paper, 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(tail);

  // Body.
  QPainterPath body;
  body.moveTo(320, 420);
  body.cubicTo(450, 430, 500, 620, 470, 800);
  body.cubicTo(460, 870, 400, 890, 320, 890);
  body.cubicTo(240, 890, 180, 870, 170, 800);
  body.cubicTo(140, 620, 190, 430, 320, 420);
  p.setPen(stroke);
  p.setBrush(paper);
  p.drawPath(body);

  // Chest fur.
  p.setPen(QPen(ink, 4, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < 3; ++i) {
    // Three fur arcs 34 pixels apart, at y = 520, 554 and 588.
    const double y = 520 + i * 34;
    QPainterPath fur;
    fur.moveTo(290, y);
    fur.quadTo(320, y + 22, 350, y);
    p.drawPath(fur);
  }

  // Front legs and paws.
  p.setPen(stroke);
  p.drawLine(QPointF(270, 700), QPointF(262, 870));
  p.drawLine(QPointF(370, 700), QPointF(378, 870));
  p.setBrush(paper);
  p.drawEllipse(QPointF(250, 880), 42, 22);
  p.drawEllipse(QPointF(390, 880), 42, 22);
  p.setPen(QPen(ink, 4, Qt::SolidLine, Qt::RoundCap));
  for (int side = 0; side < 2; ++side) {
    const double cx = side == 0 ? 250 : 390;
    // Two toe lines on each paw, 12 pixels to either side of its centre.
    p.drawLine(QPointF(cx - 12, 868), QPointF(cx - 12, 882));
    p.drawLine(QPointF(cx + 12, 868), QPointF(cx + 12, 882));
  }

  // Head with ears.
  p.setPen(stroke);
  p.setBrush(paper);
  QPolygonF leftEar({QPointF(205, 270), QPointF(215, 120), QPointF(300, 210)});
  QPolygonF rightEar({QPointF(435, 270), QPointF(425, 120), QPointF(340, 210)});
  p.drawPolygon(leftEar);
  p.drawPolygon(rightEar);
  // The inner ear lines come before the head ellipse, which then covers their lower ends; for
  // example, (228, 230) lies inside the head.
  p.setPen(QPen(ink, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(228, 230), QPointF(233, 160), QPointF(275, 205)}));
  p.drawPolyline(QPolygonF({QPointF(412, 230), QPointF(407, 160), QPointF(365, 205)}));
  p.setPen(stroke);
  // The head is drawn after the ears and filled with paper, so it hides the bases of the ear
  // triangles.
  p.drawEllipse(QPointF(320, 300), 135, 120);

  // Eyes: open in the frame, closed (smiling) in the base picture.
  if (!basePicture) {
    p.setBrush(ink);
    p.drawEllipse(QPointF(265, 285), 24, 30);
    p.drawEllipse(QPointF(375, 285), 24, 30);
    p.setBrush(paper);
    // No pen, so the white highlights get no black outline; each sits up and to the right of its
    // pupil's centre.
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(272, 274), 8, 10);
    p.drawEllipse(QPointF(382, 274), 8, 10);
  } else {
    p.setBrush(Qt::NoBrush);
    QPainterPath lids;
    lids.moveTo(240, 290);
    lids.quadTo(265, 265, 290, 290);
    lids.moveTo(350, 290);
    lids.quadTo(375, 265, 400, 290);
    p.drawPath(lids);
  }

  // Nose and mouth.
  p.setPen(QPen(ink, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(ink);
  p.drawPolygon(QPolygonF({QPointF(306, 328), QPointF(334, 328), QPointF(320, 344)}));
  p.setBrush(Qt::NoBrush);
  QPainterPath mouth;
  mouth.moveTo(320, 344);
  mouth.quadTo(318, 368, 296, 366);
  mouth.moveTo(320, 344);
  mouth.quadTo(322, 368, 344, 366);
  p.drawPath(mouth);

  // Whiskers.
  p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
  for (int i = -1; i <= 1; ++i) {
    // For i = -1, 0 and 1, the inner ends are 14 pixels apart and the outer ends 28, so the
    // whiskers fan out; i = 1 runs from (240, 354) to (140, 358).
    p.drawLine(QPointF(240, 340 + i * 14), QPointF(140, 330 + i * 28));
    p.drawLine(QPointF(400, 340 + i * 14), QPointF(500, 330 + i * 28));
  }

  // Collar; the base picture also wears a small bow and has a spot on the body.
  p.setPen(stroke);
  p.setBrush(Qt::NoBrush);
  QPainterPath collar;
  collar.moveTo(225, 402);
  collar.quadTo(320, 450, 415, 402);
  p.drawPath(collar);
  if (basePicture) {
    p.setBrush(paper);
    p.setPen(QPen(ink, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The two triangles meet at (320, 428), and the knot is drawn over that shared point.
    p.drawPolygon(QPolygonF({QPointF(320, 428), QPointF(282, 406), QPointF(282, 452)}));
    p.drawPolygon(QPolygonF({QPointF(320, 428), QPointF(358, 406), QPointF(358, 452)}));
    p.setBrush(ink);
    p.drawEllipse(QPointF(320, 428), 9, 9);
    p.drawEllipse(QPointF(420, 760), 26, 20);
  } else {
    p.setBrush(ink);
    p.drawEllipse(QPointF(320, 440), 12, 12);
  }
}

// base 0 writes second_frame.png with open eyes; base 1 writes second_base.png.
void MakeSecond() {
  for (int base = 0; base < 2; ++base) {
    QImage image = Transparent(640, 960);
    QPainter p(&image);
    DrawCat(p, base != 0);
    p.end();
    Save(Straight(image), base ? "second_base.png" : "second_frame.png");
  }
}

// ---- the update window: a landscape at dusk

QColor Mix(const QColor& a, const QColor& b, double t) {
  // Blends each channel linearly: t = 0 gives a and t = 1 gives b. Alpha is not blended, so the
  // result is always opaque.
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                          float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

void MakeUpdateFrame() {
  const int w = 1920, h = 1080;
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  // Sky: teal above, pink towards the horizon.
  QLinearGradient sky(0, 0, 0, h * 0.78);
  sky.setColorAt(0.0, QColor(18, 74, 96));
  sky.setColorAt(0.35, QColor(40, 128, 140));
  sky.setColorAt(0.70, QColor(200, 140, 170));
  sky.setColorAt(1.0, QColor(250, 170, 160));
  p.fillRect(QRect(0, 0, w, h), sky);

  // The setting sun's glow.
  QRadialGradient glow(QPointF(w * 0.62, h * 0.72), h * 0.45);
  glow.setColorAt(0.0, QColor(255, 214, 170, 200));
  glow.setColorAt(0.25, QColor(255, 180, 170, 90));
  glow.setColorAt(1.0, QColor(255, 180, 170, 0));
  p.fillRect(QRect(0, 0, w, h), glow);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 236, 200));
  p.drawEllipse(QPointF(w * 0.62, h * 0.66), 46, 46);

  // Stars in the upper sky.
  Dice dice(20240601u);
  for (int i = 0; i < 140; ++i) {
    const double x = dice.Range(0, w);
    const double y = dice.Range(0, h * 0.40);
    // fade is 1 at the top and 0 at 40% of the height, so star alpha runs from 60 up to just under
    // 240.
    const double fade = 1.0 - y / (h * 0.40);
    const double r = dice.Range(0.6, 1.9);
    p.setBrush(QColor(255, 255, 240, int(60 + 180 * fade * dice.Range(0.4, 1.0))));
    p.drawEllipse(QPointF(x, y), r, r);
  }

  // Mountain ranges, far to near, each darker and with a haze towards its foot.
  struct Range {
    double baseY, peakHeight;
    int peaks;
    QColor top, foot;
  };
  const Range ranges[4] = {
      {0.70, 0.26, 9, QColor(120, 96, 140), QColor(170, 120, 150)},
      {0.78, 0.24, 8, QColor(78, 62, 104), QColor(120, 86, 120)},
      {0.87, 0.22, 7, QColor(44, 36, 70), QColor(70, 52, 86)},
      {0.97, 0.20, 6, QColor(18, 16, 34), QColor(30, 24, 46)},
  };
  for (const Range& range : ranges) {
    QPolygonF outline;
    outline << QPointF(-20, h + 10);
    // Each range spans w + 80 = 2000 pixels starting at x = -40; 9 peaks give steps of about 222
    // pixels. The loop runs peaks + 1 times, so the last step ends past the right edge.
    const double step = double(w + 80) / range.peaks;
    double x = -40;
    double topMost = h;
    for (int i = 0; i <= range.peaks; ++i) {
      const double peakX = x + dice.Range(0.3, 0.7) * step;
      // Peaks rise 45% to 100% of peakHeight above baseY, and valleys 5% to 30%, both as fractions
      // of h. For the first range with a full draw, the peak is at h * (0.70 - 0.26) = 475 pixels.
      const double peakY = h * (range.baseY - range.peakHeight * dice.Range(0.45, 1.0));
      const double valleyY = h * (range.baseY - range.peakHeight * dice.Range(0.05, 0.3));
      // A ragged slope up to the peak and down to the next valley.
      const int jags = 5;
      const QPointF valley(x, valleyY);
      const QPointF peak(peakX, peakY);
      for (int j = 0; j < jags; ++j) {
        const double t = double(j) / jags;
        outline << QPointF(valley.x() + (peak.x() - valley.x()) * t + dice.Range(-6, 6),
                           valley.y() + (peak.y() - valley.y()) * t + dice.Range(-14, 14));
      }
      outline << peak;
      const double nextX = x + step;
      for (int j = 1; j < jags; ++j) {
        const double t = double(j) / jags;
        // Each descent heads 20 pixels below this valley's height; the next step's first point, at
        // its own random valley, joins it.
        outline << QPointF(peak.x() + (nextX - peak.x()) * t + dice.Range(-6, 6),
                           peak.y() + (valleyY + 20 - peak.y()) * t + dice.Range(-14, 14));
      }
      // Keeps the highest peak so the shade gradient starts at the top of this range.
      topMost = std::min(topMost, peakY);
      x = nextX;
    }
    // These closing points and the first one lie off the image, so each range fills all the way to
    // the bottom edge.
    outline << QPointF(w + 40, h + 10);
    QLinearGradient shade(0, topMost, 0, h);
    shade.setColorAt(0.0, range.top);
    // The fill goes only 80% of the way to the foot colour, so the bottom never fully becomes that
    // colour.
    shade.setColorAt(1.0, Mix(range.top, range.foot, 0.8));
    p.setBrush(shade);
    p.drawPolygon(outline);
  }
  p.end();
  Save(image, "update_frame_bg.png");
}

// ---- progress bar

void MakeProgress() {
  {
    QImage image = Transparent(210, 10);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // A white rounded track at alpha 40, so it shows the window background through it.
    p.fillPath(Rounded(QRectF(0, 0, 210, 10), 5), QColor(255, 255, 255, 40));
    p.end();
    Save(Straight(image), "progress_track.png");
  }
  // Twenty frames of a blue-to-green bar with diagonal light stripes moving one period in all.
  const int frames = 20;
  const double period = 20.0;
  for (int frame = 0; frame < frames; ++frame) {
    QImage image = Transparent(140, 9);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = Rounded(QRectF(0, 0, 140, 9), 4.5);
    QLinearGradient g(0, 0, 140, 0);
    g.setColorAt(0.0, QColor(30, 120, 230));
    g.setColorAt(1.0, QColor(40, 200, 120));
    p.fillPath(shape, g);
    p.setClipPath(shape);
    // The stripes move period / frames = 1 pixel per frame, so after 20 frames they have moved one
    // full period and the loop restarts without a jump.
    const double offset = frame * period / frames;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    // The loop starts two periods to the left, so stripes slanting in from the left edge are drawn
    // too. Each parallelogram is 7 pixels wide and leans 7 pixels across the 9-pixel height.
    for (double x = -2 * period + offset; x < 140 + period; x += period) {
      p.drawPolygon(QPolygonF({QPointF(x, 9), QPointF(x + 7, 0), QPointF(x + 14, 0),
                               QPointF(x + 7, 9)}));
    }
    // A soft sheen along the upper half.
    QLinearGradient sheen(0, 0, 0, 9);
    sheen.setColorAt(0.0, QColor(255, 255, 255, 70));
    sheen.setColorAt(0.5, QColor(255, 255, 255, 0));
    p.fillRect(QRectF(0, 0, 140, 9), sheen);
    p.end();
    // Numbers are zero-padded to two digits, progress_fill_00 to progress_fill_19, so the files
    // sort in order.
    Save(Straight(image), QString("progress_fill_%1.png").arg(frame, 2, 10, QChar('0')));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_skins <output folder>\n");
    return 2;
  }
  // The argument is decoded with the system's local 8-bit encoding.
  g_outDir = QString::fromLocal8Bit(argv[1]);
  // mkpath also succeeds when the folder already exists, so running again overwrites the pictures
  // in place.
  if (!QDir().mkpath(g_outDir)) {
    std::fprintf(stderr, "make_skins: cannot create %s\n", argv[1]);
    return 1;
  }
  MakeMainFrame();
  MakeTitleMin();
  MakeTitleClose();
  MakeButton1();
  MakeButton2();
  MakeSecond();
  MakeUpdateFrame();
  MakeProgress();
  // Every picture is attempted even after a failed write; only the exit status shows the failure.
  return g_failures == 0 ? 0 : 1;
}
