// Inside the kit: the makers of each control type and what they share. Only platform/kit/
// (and the kit's tests) include this header.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/kit/kit.h"
#include "platform/runtime/control.h"

namespace omb::kit {

// Design values of a control description; a missing key or a value of the wrong kind gives the
// default.
QString PropString(const QJsonObject& props, const char* key, const QString& fallback = {});
std::int64_t PropInt(const QJsonObject& props, const char* key, std::int64_t fallback = 0);
bool PropBool(const QJsonObject& props, const char* key, bool fallback = false);
// A colour 0x00BBGGRR (0xFF000000 included).
std::uint32_t PropColor(const QJsonObject& props, const char* key, std::uint32_t fallback = 0);
// An array of strings; non-strings become empty strings.
QStringList PropStrings(const QJsonObject& props, const char* key);

// A skin picture by its path relative to ":/forms/"; a null image for an empty or unknown path.
QImage Skin(const QString& relativePath);

// Three state pictures: normal, pointer over, pressed.
struct SkinSet {
  QImage state[3];
};
SkinSet SkinSetFrom(const QStringList& paths);

// The test hook of the colour picker's dialog (empty when not set).
const std::function<std::optional<std::uint32_t>(std::uint32_t)>& ColorDialogHook();

std::unique_ptr<Control> MakeLabel(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeButton(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeEditbox(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeProgressbar(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeColorPicker(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeWindowFrame(FormWindow& form, const ControlRecord& record, QWidget* parent);

// Windows' MK_ flags of the mouse buttons held (left 1, right 2, middle 16).
std::int64_t MouseButtonFlags(Qt::MouseButtons buttons);

}  // namespace omb::kit
