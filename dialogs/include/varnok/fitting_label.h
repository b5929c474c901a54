// A line of the kiosk that always shows its whole text inside its own row, on any
// screen: at its design size when the text fits there, otherwise wrapped onto a second
// line (where the line allows it) and then drawn smaller, down to a readable floor.
// Only a text still too long at the floor is cut, at its end, with "…".
#pragma once

#include <QFont>
#include <QLabel>
#include <QSize>
#include <QString>
#include <QStringList>

namespace varnok {

// The smallest characters a line is ever drawn in, in pixels (the font's pixel size).
// A capital letter of DejaVu Sans is 0.73 of it, 23 pixels: 5.8 mm on a 22-inch
// 1920x1080 screen and 6.9 mm on a 15-inch 1024x768 one, which a customer reads at
// a metre (20 to 24 minutes of arc; 16 is the least that still reads comfortably).
inline constexpr int kFittingFloorPixels = 32;

// How a text is drawn in a box: the font and the lines, top to bottom.
struct FittedText {
  QFont font;
  QStringList lines;
  // The text was too long even at the floor: the last line ends in "…".
  bool elided = false;
};

// Fits text into a box of the given size: the design font when the text fits on one
// line there, else the largest pixel size from the design size down to floorPixels at
// which it fits on at most maxLines lines (a line breaks between words, or anywhere in
// a word longer than the line), else the floor with the end of the text elided.
// Line breaks inside the text count as blanks.
FittedText fitText(const QString& text, const QFont& designFont, QSize box, int maxLines,
                   int floorPixels = kFittingFloorPixels);

// A label that draws its text as fitText fits it into the label. text() stays the
// whole text; fitted() tells how it is drawn at the label's present size.
class FittingLabel : public QLabel {
  Q_OBJECT

 public:
  explicit FittingLabel(int maxLines, QWidget* parent = nullptr);

  const FittedText& fitted() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int maxLines_;
  // The last fitting and what it was made for: a paint only fits again after a change.
  mutable FittedText fitted_;
  mutable QString fittedText_;
  mutable QSize fittedBox_;
  mutable QFont fittedFont_;
  mutable bool fittedOnce_ = false;
};

}  // namespace varnok
