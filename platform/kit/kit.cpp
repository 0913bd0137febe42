// The kit's entry points and the helpers its control types share.
#include "platform/kit/kit.h"

#include <QJsonArray>
#include <QtCore/qglobal.h>
#include <QJsonValue>
#include <cmath>
#include <string_view>

#include "platform/kit/kit_parts.h"

// The skin pictures are compiled into the platform library; as nothing else refers to them, the
// linker would leave them out of the program unless they are registered by name.
static void RegisterSkinResources() { Q_INIT_RESOURCE(skins); }
// Evaluated during static initialisation; Skin reads the flag, so the registration is kept with
// the code that loads the pictures.
static const bool g_skinResourcesRegistered = (RegisterSkinResources(), true);

namespace omb {

namespace {

// Holds the colour-dialog hook for SetColorDialogHookForTests and ColorDialogHook; while it is
// empty the picker opens QColorDialog.
std::function<std::optional<std::uint32_t>(std::uint32_t)>& HookSlot() {
  static std::function<std::optional<std::uint32_t>(std::uint32_t)> hook;
  return hook;
}

}  // namespace

// Matches the record's type name exactly and case-sensitively; an unknown type yields nullptr,
// which the caller has to handle.
std::unique_ptr<Control> CreateKitControl(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  const std::string_view type = record.type;
  if (type == "LabelEx") return kit::MakeLabel(form, record, parent);
  if (type == "ButtonEx") return kit::MakeButton(form, record, parent);
  if (type == "EditboxEx") return kit::MakeEditbox(form, record, parent);
  if (type == "ProgressbarEx") return kit::MakeProgressbar(form, record, parent);
  if (type == "ColorPicker") return kit::MakeColorPicker(form, record, parent);
  if (type == "WindowEx") return kit::MakeWindowFrame(form, record, parent);
  return nullptr;
}

QFont KitDefaultFont() {
  QFont font;
  // Families are tried in order, so the first installed one is used; the style hint covers systems
  // with none of them.
  font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Microsoft YaHei"), QStringLiteral("SimSun"),
                    QStringLiteral("Sans Serif")});
  font.setStyleHint(QFont::SansSerif);
  // A pixel size rather than a point size, so the text fits the kit's fixed cell and strip
  // heights.
  font.setPixelSize(12);
  return font;
}

void SetColorDialogHookForTests(std::function<std::optional<std::uint32_t>(std::uint32_t current)> hook) {
  HookSlot() = std::move(hook);
}

namespace kit {

QString PropString(const QJsonObject& props, const char* key, const QString& fallback) {
  const QJsonValue v = props.value(QLatin1String(key));
  return v.isString() ? v.toString() : fallback;
}

// A boolean counts as 1 or 0, and a numeric string gives the fallback; the cast truncates toward
// zero, so 2.9 gives 2 and -2.9 gives -2.
std::int64_t PropInt(const QJsonObject& props, const char* key, std::int64_t fallback) {
  const QJsonValue v = props.value(QLatin1String(key));
  if (v.isBool()) return v.toBool() ? 1 : 0;
  if (!v.isDouble()) return fallback;
  const double d = v.toDouble();
  // Out-of-range or not-a-number values keep the default rather than overflowing.
  if (!std::isfinite(d) || d < -9.0e15 || d > 9.0e15) return fallback;
  return static_cast<std::int64_t>(d);
}

// Any non-zero number is true, so 0.5 gives true.
bool PropBool(const QJsonObject& props, const char* key, bool fallback) {
  const QJsonValue v = props.value(QLatin1String(key));
  if (v.isBool()) return v.toBool();
  if (v.isDouble()) return v.toDouble() != 0;
  return fallback;
}

// Negative values wrap through the int64 cast: -1 becomes 0xFFFFFFFF, which is the picker's
// transparent value only when the top byte alone is set, not here.
std::uint32_t PropColor(const QJsonObject& props, const char* key, std::uint32_t fallback) {
  const QJsonValue v = props.value(QLatin1String(key));
  if (!v.isDouble()) return fallback;
  const double d = v.toDouble();
  if (!std::isfinite(d) || d < -2147483648.0 || d > 4294967295.0) return fallback;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
}

// Non-string items become empty strings so that positions stay aligned: ["a", 3, "c"] gives "a",
// "", "c".
QStringList PropStrings(const QJsonObject& props, const char* key) {
  QStringList out;
  const QJsonValue v = props.value(QLatin1String(key));
  if (!v.isArray()) return out;
  for (const QJsonValue& item : v.toArray()) out << (item.isString() ? item.toString() : QString());
  return out;
}

QImage Skin(const QString& relativePath) {
  (void)g_skinResourcesRegistered;
  // An empty path gives a null image without a resource lookup.
  if (relativePath.isEmpty()) return QImage();
  return LoadSkin(QStringLiteral(":/forms/") + relativePath);
}

// Only the first three paths are used; missing or empty ones leave that state null, and the strip
// painter then falls back to state 0.
SkinSet SkinSetFrom(const QStringList& paths) {
  SkinSet set;
  for (int i = 0; i < 3 && i < paths.size(); ++i) set.state[i] = Skin(paths[i]);
  return set;
}

const std::function<std::optional<std::uint32_t>(std::uint32_t)>& ColorDialogHook() { return HookSlot(); }

// Left and right together give 0x0003; other buttons add nothing.
std::int64_t MouseButtonFlags(Qt::MouseButtons buttons) {
  std::int64_t flags = 0;
  if (buttons & Qt::LeftButton) flags |= 0x0001;
  if (buttons & Qt::RightButton) flags |= 0x0002;
  if (buttons & Qt::MiddleButton) flags |= 0x0010;
  if (buttons & Qt::XButton1) flags |= 0x0020;
  if (buttons & Qt::XButton2) flags |= 0x0040;
  return flags;
}

}  // namespace kit
}  // namespace omb
