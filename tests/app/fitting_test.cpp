// The kiosk's lines on real screen sizes: every line shows its whole text inside its
// own row (smaller, or the name on two lines, where it must), cut at its end with "…"
// only when even the smallest readable size cannot hold it, and a text that fits as
// designed is drawn exactly as a plain label draws it.
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <memory>

#include "UfrmPrincipal.h"
#include "kiosk_fixture.h"
#include "varnok/fitting_label.h"
#include "varnok/regional.h"

using varnok::FittedText;
using varnok::FittingLabel;
using varnok::kFittingFloorPixels;
using varnok::TfrmVarnok;
using namespace varnok::test;

namespace {

const QString kNotFound = QStringLiteral("PRODUTO NÃO LOCALIZADO!!!");
const QChar kEllipsis(0x2026);

QString repeated(const QString& piece, int length) {
  QString text;
  while (text.size() < length) {
    text += piece;
  }
  return text.left(length);
}

// The names the table scans; none holds a quotation mark or a backslash, so each goes
// into the reply as it is.
QString longestCatalogueName() {
  return QStringLiteral(
      "Sabão em Pó Lavagem Perfeita Multiação com Amaciante Flores do Campo e Proteção "
      "das Cores Pacote Econômico Leve 3 Pague 2 Caixa com 3 Unidades de 1,6kg Cada Uma "
      "Edição Limitada Verão 2026");
}

QString withoutBlanks(QString text) {
  text.remove(QChar(u' '));
  text.remove(QChar(u'\n'));
  text.remove(QChar(u'\r'));
  return text;
}

// What a widget draws, in one pixel format whether it is a window or inside one.
QImage picture(QWidget* widget) {
  return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QSize sizeOf(const QString& size) {
  const QStringList parts = size.split(u'x');
  return {parts[0].toInt(), parts[1].toInt()};
}

}  // namespace

class FittingTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { varnok::setRegionalSettings({u',', u'/', u':'}); }

  void init() {
    folder_ = std::make_unique<KioskFolder>();
    server_ = std::make_unique<ScriptedServer>();
  }

  void cleanup() {
    window_.reset();
    server_.reset();
    folder_.reset();
  }

  // A scan on every screen size; the reply's name (or none: the not-found text) and
  // price make the three result lines, the clock and the banner stay as they are.
  void everyLineShowsItsWholeTextInsideItsRow_data() {
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("price");
    const struct {
      const char* what;
      QString name;
    } names[] = {
        {"short name", QStringLiteral("Arroz 5kg")},
        {"name from the field report",
         QStringLiteral("Sabão em Pó Omo Lavagem Perfeita Multiação 1.6kg Caixa")},
        {"longest catalogue name", longestCatalogueName()},
        {"name without blanks", repeated(QStringLiteral("Refrigerante"), 90)},
        {"5000 characters", repeated(QStringLiteral("Biscoito Recheado "), 5000)},
        {"emoji", repeated(QStringLiteral("🍎🍌🍇 "), 63)},
        {"right to left",
         QStringLiteral("חלב טרי 3% שומן בקרטון ליטר אחד מהמחלבה הגדולה בצפון הארץ")},
        {"empty name", QString()},
        {"not found", QString()},
    };
    for (const char* screen : {"800x600", "1024x768", "1920x1080", "1080x1920"}) {
      for (const auto& name : names) {
        const bool notFound = QByteArray(name.what) == "not found";
        QTest::addRow("%s, %s", screen, name.what)
            << screen << (notFound ? "7890000000001" : "7891234567895") << name.name
            << (notFound ? QString() : QStringLiteral("123456.78"));
      }
    }
  }

  void everyLineShowsItsWholeTextInsideItsRow() {
    QFETCH(QString, screen);
    QFETCH(QString, code);
    QFETCH(QString, name);
    QFETCH(QString, price);
    server_->setReply(
        successReply(price.isEmpty() ? "[]"
                                     : QStringLiteral(R"([{"id":1,"nome":"%1","preco_venda":%2}])")
                                           .arg(name, price)
                                           .toStdString()));
    startKiosk(sizeOf(screen));
    const QList<QRect> rows = rowGeometries();
    typeKeys(window_.get(), code + "\r");
    window_->tmr2Timer();
    if (price.isEmpty()) {
      QCOMPARE(window_->lblProduto2->text(), kNotFound);
    } else {
      QCOMPARE(window_->lblProduto2->text(), name);
      QCOMPARE(window_->lblProduto3->text(), QStringLiteral("Preço Venda: 123456,78"));
    }
    QCOMPARE(rowGeometries(), rows);
    checkFitted(window_->pnl1, 1);
    checkFitted(window_->lblData, 1);
    checkFitted(window_->lblProduto1, 1);
    checkFitted(window_->lblProduto2, 2);
    checkFitted(window_->lblProduto3, 1);
  }

  // What fits as designed is drawn as the plain label of before drew it: same size,
  // same place, pixel for pixel.
  void aShortTextStaysAtTheDesignSize_data() {
    QTest::addColumn<QString>("screen");
    for (const char* screen : {"800x600", "1024x768", "1920x1080", "1080x1920"}) {
      QTest::newRow(screen) << screen;
    }
  }

  void aShortTextStaysAtTheDesignSize() {
    QFETCH(QString, screen);
    startKiosk(sizeOf(screen));
    window_->lblProduto1->setText(QStringLiteral("Cód: 000456"));
    window_->lblProduto2->setText(QStringLiteral("Arroz 5kg"));
    window_->lblProduto3->setText(QStringLiteral("Peso: 1,250"));
    for (FittingLabel* label :
         {window_->pnl1, window_->lblProduto1, window_->lblProduto2, window_->lblProduto3}) {
      const FittedText& fitted = label->fitted();
      QCOMPARE(fitted.font.pixelSize(), label->font().pixelSize());
      QCOMPARE(fitted.lines, QStringList{label->text()});
      QLabel plain;
      plain.setTextFormat(Qt::PlainText);
      plain.setAlignment(label->alignment());
      plain.setFont(label->font());
      plain.setPalette(label->palette());
      plain.setAutoFillBackground(label->autoFillBackground());
      plain.setText(label->text());
      plain.resize(label->size());
      QCOMPARE(picture(label), picture(&plain));
    }
  }

  // A text drawn smaller or cut is drawn so: the picture differs from the plain label's,
  // which clips the text at both ends.
  void aFittedTextIsDrawnAsFitted() {
    startKiosk({800, 600});
    window_->lblProduto2->setText(longestCatalogueName());
    const FittedText& fitted = window_->lblProduto2->fitted();
    QCOMPARE(fitted.lines.size(), 2);
    QLabel plain;
    plain.setTextFormat(Qt::PlainText);
    plain.setAlignment(Qt::AlignCenter);
    plain.setFont(fitted.font);
    plain.setText(fitted.lines.join(u'\n'));
    plain.resize(window_->lblProduto2->size());
    plain.setPalette(window_->lblProduto2->palette());
    QCOMPARE(picture(window_->lblProduto2), picture(&plain));
  }

 private:
  void startKiosk(QSize screen) {
    KioskIni ini;
    ini.tipo = "P";
    ini.porta = server_->port();
    folder_->writeSettings(ini);
    window_ = std::make_unique<TfrmVarnok>();
    window_->resize(screen);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QCOMPARE(window_->size(), screen);
    window_->tmr1Timer();
    QApplication::processEvents();
  }

  QList<QRect> rowGeometries() const {
    QList<QRect> rows;
    const QList<QWidget*> all{window_->pnl1,        window_->pnl2,        window_->lblData,
                              window_->lblProduto1, window_->lblProduto2, window_->lblProduto3};
    for (const QWidget* row : all) {
      rows << row->geometry();
    }
    return rows;
  }

  // The lines lie inside the label; they are the whole text, at the design size where
  // it fits on one line there, or, only where the text is clearly too long for the
  // label at the floor size, its beginning cut at the end with "…".
  static void checkFitted(const FittingLabel* label, int maxLines) {
    const FittedText& fitted = label->fitted();
    const QString text = label->text();
    const QString where = label->objectName() + ": " + text.left(40);
    const QFontMetrics metrics(fitted.font);
    const QRect box = label->contentsRect();
    QVERIFY2(fitted.lines.size() >= 1 && fitted.lines.size() <= maxLines, qPrintable(where));
    for (const QString& line : fitted.lines) {
      QVERIFY2(metrics.horizontalAdvance(line) <= box.width(), qPrintable(where + " / " + line));
    }
    const QRect block = metrics.boundingRect(box, Qt::AlignCenter, fitted.lines.join(u'\n'));
    QVERIFY2(box.contains(block), qPrintable(where));
    QVERIFY2(fitted.font.pixelSize() >= kFittingFloorPixels, qPrintable(where));

    const QFontMetrics design(label->font());
    if (design.horizontalAdvance(text) <= box.width()) {
      QCOMPARE(fitted.font.pixelSize(), label->font().pixelSize());
      QCOMPARE(fitted.lines, QStringList{text});
    }
    QFont floor = label->font();
    floor.setPixelSize(kFittingFloorPixels);
    const int atFloor = QFontMetrics(floor).horizontalAdvance(text);
    const QString shown = withoutBlanks(fitted.lines.join(QString()));
    if (atFloor > maxLines * (box.width() + QFontMetrics(floor).horizontalAdvance(u' '))) {
      QVERIFY2(fitted.elided, qPrintable(where));
    } else if (atFloor <= maxLines * box.width() * 9 / 10) {
      QVERIFY2(!fitted.elided, qPrintable(where));
    }
    if (fitted.elided) {
      QCOMPARE(fitted.font.pixelSize(), kFittingFloorPixels);
      QVERIFY2(fitted.lines.last().endsWith(kEllipsis), qPrintable(where));
      QVERIFY2(withoutBlanks(text).startsWith(shown.chopped(1)), qPrintable(where));
      QVERIFY2(shown.size() > 1, qPrintable(where));
    } else {
      QCOMPARE(shown, withoutBlanks(text));
    }
  }

  std::unique_ptr<KioskFolder> folder_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<TfrmVarnok> window_;
};

QTEST_MAIN(FittingTest)
#include "fitting_test.moc"
