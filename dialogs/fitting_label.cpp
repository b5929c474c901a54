#include "varnok/fitting_label.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <optional>
#include <vector>

namespace varnok {
namespace {

// A huge height for measuring a block of lines whose height is what is asked.
constexpr int kUnboundedHeight = 1 << 20;

QString withoutLineBreaks(QString text) {
  for (QChar& character : text) {
    const char16_t code = character.unicode();
    if (code == u'\n' || code == u'\r' || code == 0x2028 || code == 0x2029) {
      character = u' ';
    }
  }
  return text;
}

QFont atPixels(const QFont& designFont, int pixels) {
  QFont font = designFont;
  font.setPixelSize(pixels);
  return font;
}

// Where each line starts when the text is wrapped at width: at most maxLines starts,
// and whether text is left over after them.
struct Wrapping {
  std::vector<int> starts;
  bool overflows = false;
};

Wrapping wrap(const QString& text, const QFont& font, int width, int maxLines) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  Wrapping wrapping;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    if (static_cast<int>(wrapping.starts.size()) == maxLines) {
      wrapping.overflows = true;
      break;
    }
    line.setLineWidth(width);
    wrapping.starts.push_back(line.textStart());
  }
  layout.endLayout();
  return wrapping;
}

QStringList linesOf(const QString& text, const std::vector<int>& starts) {
  QStringList lines;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const int end = i + 1 < starts.size() ? starts[i + 1] : static_cast<int>(text.size());
    lines << text.mid(starts[i], end - starts[i]).trimmed();
  }
  return lines;
}

bool blockFits(const QFontMetrics& metrics, const QStringList& lines, QSize box) {
  for (const QString& line : lines) {
    if (metrics.horizontalAdvance(line) > box.width()) {
      return false;
    }
  }
  const QRect block = metrics.boundingRect(QRect(0, 0, box.width(), kUnboundedHeight),
                                           Qt::AlignHCenter | Qt::AlignTop, lines.join(u'\n'));
  return block.height() <= box.height();
}

// The most room maxLines lines of the box give a text: the blanks the breaks swallow
// and a little kerning aside, a text with a longer advance cannot fit.
int roomFor(const QFontMetrics& metrics, QSize box, int maxLines) {
  return maxLines * (box.width() + metrics.horizontalAdvance(u' ')) + box.width() / 50;
}

// The beginning of a very long text, when already that cannot fit at the floor: what
// is drawn then is only ever its beginning, and measuring thousands of characters at
// every size would cost the customer a noticeable pause. A glyph is hardly ever
// narrower than 4 pixels, so the beginning is long enough to overflow the lines.
std::optional<QString> overflowingBeginning(const QString& text, const QFont& floor, QSize box,
                                            int maxLines) {
  qsizetype length = std::max(64, maxLines * box.width() / 4);
  if (text.size() <= length) {
    return std::nullopt;
  }
  if (text.at(length - 1).isHighSurrogate()) {
    --length;
  }
  QString beginning = text.left(length);
  const QFontMetrics metrics(floor);
  if (metrics.horizontalAdvance(beginning) <= roomFor(metrics, box, maxLines)) {
    return std::nullopt;
  }
  return beginning;
}

// The lines of text in font when they fit the box, on one line if possible.
std::optional<QStringList> linesThatFit(const QString& text, const QFont& font, QSize box,
                                        int maxLines) {
  const QFontMetrics metrics(font);
  const int advance = metrics.horizontalAdvance(text);
  if (advance <= box.width() && metrics.height() <= box.height()) {
    return QStringList{text};
  }
  // A text longer than the lines together is not laid out at all.
  if (maxLines < 2 || advance > roomFor(metrics, box, maxLines)) {
    return std::nullopt;
  }
  const Wrapping wrapping = wrap(text, font, box.width(), maxLines);
  if (wrapping.overflows) {
    return std::nullopt;
  }
  QStringList lines = linesOf(text, wrapping.starts);
  if (!blockFits(metrics, lines, box)) {
    return std::nullopt;
  }
  return lines;
}

// The floor's lines when even they do not hold the text: as many whole lines as fit,
// the last one cut at its end with "…".
QStringList elidedLines(const QString& text, const QFont& font, QSize box, int maxLines) {
  const QFontMetrics metrics(font);
  if (maxLines >= 2) {
    const Wrapping wrapping = wrap(text, font, box.width(), maxLines);
    QStringList lines = linesOf(text, wrapping.starts);
    if (lines.size() >= 2) {
      lines.back() = metrics.elidedText(text.mid(wrapping.starts.back()).trimmed(), Qt::ElideRight,
                                        box.width());
      if (blockFits(metrics, lines, box)) {
        return lines;
      }
    }
  }
  return {metrics.elidedText(text, Qt::ElideRight, box.width())};
}

}  // namespace

FittedText fitText(const QString& text, const QFont& designFont, QSize box, int maxLines,
                   int floorPixels) {
  const QString oneParagraph = withoutLineBreaks(text);
  const int designPixels = designFont.pixelSize();
  const QFont floor = atPixels(designFont, std::min(floorPixels, designPixels));
  if (auto beginning = overflowingBeginning(oneParagraph, floor, box, maxLines)) {
    return {floor, elidedLines(*beginning, floor, box, maxLines), true};
  }
  if (auto lines = linesThatFit(oneParagraph, designFont, box, maxLines)) {
    return {designFont, *lines, false};
  }
  // The largest size that fits, by halving the range between the floor and the design
  // size: a smaller font never needs more room than a larger one.
  FittedText best;
  int low = std::min(floorPixels, designPixels);
  int high = designPixels - 1;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const QFont font = atPixels(designFont, middle);
    if (auto lines = linesThatFit(oneParagraph, font, box, maxLines)) {
      best = {font, *lines, false};
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  if (!best.lines.isEmpty()) {
    return best;
  }
  return {floor, elidedLines(oneParagraph, floor, box, maxLines), true};
}

FittingLabel::FittingLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {}

const FittedText& FittingLabel::fitted() const {
  const QString shown = text();
  const QSize box = contentsRect().size();
  if (!fittedOnce_ || shown != fittedText_ || box != fittedBox_ || font() != fittedFont_) {
    fitted_ = fitText(shown, font(), box, maxLines_);
    fittedText_ = shown;
    fittedBox_ = box;
    fittedFont_ = font();
    fittedOnce_ = true;
  }
  return fitted_;
}

void FittingLabel::paintEvent(QPaintEvent* event) {
  const FittedText& fitting = fitted();
  // A text that fits as designed is drawn exactly as a plain label draws it.
  if (fitting.lines == QStringList{text()} && fitting.font == font()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  drawFrame(&painter);
  painter.setFont(fitting.font);
  style()->drawItemText(&painter, contentsRect(),
                        QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), fitting.lines.join(u'\n'), foregroundRole());
}

}  // namespace varnok
