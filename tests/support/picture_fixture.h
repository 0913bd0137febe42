// The bytes of a picture of the test data (tests/data/picture/); a missing one fails the test.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <string>

#include "platform/text/text.h"

namespace omb::test {

inline Bytes PictureFixture(const std::string& name) {
  QFile f(QString::fromStdString(std::string(OMBRISK_TEST_DATA) + "/picture/" + name));
  if (!f.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "missing fixture " << name;
    return {};
  }
  const QByteArray all = f.readAll();
  return Bytes(all.begin(), all.end());
}

}  // namespace omb::test
