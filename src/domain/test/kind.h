// Which of the two kinds of test a piece of code works on.
#pragma once

namespace qrv::domain::test {

enum class TestKind { Case, Sequence };

}  // namespace qrv::domain::test
