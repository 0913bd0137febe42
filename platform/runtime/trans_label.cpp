// TransLabel: no background of its own; one line of text in its font and colour, centred both
// ways and clipped at its edges; "&" underlines the next character and "&&" draws one "&".
#include <QPainter>

#include "platform/kit/kit.h"
#include "platform/runtime/control_types.h"

namespace omb::controls {
namespace {

class TransLabelWidget : public QWidget {
 public:
  TransLabelWidget(const Control& owner, QWidget* parent) : QWidget(parent), owner_(owner) {}
  Text caption;
  QColor color = Qt::black;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (caption.empty()) return;
    QPainter p(this);
    p.setFont(font());
    p.setPen(color);
    p.setClipRect(rect());
    // A wide bounding box keeps the line whole and centred; the clip cuts both ends.
    const int extra = 100000;
    p.drawText(rect().adjusted(-extra, 0, extra, 0), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
               ToQString(caption));
  }
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
  const Control& owner_;
};

class TransLabel : public Control {
 public:
  TransLabel(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    widget_ = new TransLabelWidget(*this, parent);
    widget_->caption = FromQString(record.props.value("caption").toString());
    widget_->color = ColorFromValue(static_cast<std::uint32_t>(record.props.value("textColor").toDouble(0)));
    textColor_ = static_cast<std::uint32_t>(record.props.value("textColor").toDouble(0));
    QFont font = KitDefaultFont();
    const int height = record.props.value("fontHeight").toInt(-12);
    // A negative height is the character height in pixels; a positive one the cell height.
    font.setPixelSize(height < 0 ? -height : std::max(1, height * 4 / 5));
    widget_->setFont(font);
    AttachWidget(widget_);
  }
  // The glyphs of the caption in the label's font, drawn once into images of the formats a
  // window's backing store has (with and without alpha), which loads the font and fills the
  // glyph caches that the first paint then uses.
  void PrepareDrawing() override {
    if (widget_->caption.empty()) return;
    const QString text = ToQString(widget_->caption);
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
      QImage image(std::max(1, widget_->width()), std::max(1, widget_->height()), format);
      image.fill(Qt::transparent);
      QPainter p(&image);
      p.setFont(widget_->font());
      p.setPen(widget_->color);
      p.drawText(image.rect(), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, text);
    }
  }
  Value Get(int index) const override {
    if (index == kPropCaption) return Value(widget_->caption);
    if (index == kPropTextColor) return Value(textColor_);
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    if (index == kPropCaption) {
      widget_->caption = value.AsText();
    } else if (index == kPropTextColor) {
      textColor_ = static_cast<std::uint32_t>(value.AsInt());
      widget_->color = ColorFromValue(textColor_);
    } else {
      return Control::Set(index, value);
    }
    // Drawn again at once: the box beneath first, then the overlays over it.
    widget_->repaint();
  }

 private:
  TransLabelWidget* widget_;
  std::uint32_t textColor_ = 0;
};

}  // namespace

std::unique_ptr<Control> MakeTransLabel(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<TransLabel>(form, record, parent);
}

}  // namespace omb::controls
