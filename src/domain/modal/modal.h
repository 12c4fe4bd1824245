// The texts and element ids of the delete-confirmation dialogs of the pages.
#pragma once

#include <string_view>

namespace qrv::domain::modal {

// The members are views and own nothing, so whatever text they point to must outlive the message.
// The constants below use string literals, which last for the whole program.
struct DeleteMessage {
    std::string_view Header;
    std::string_view Message;
    std::string_view ModalID;
    std::string_view DeleteButtonID;
};

// The space at the start of the header is part of the text. Both ids use the plural "Labels",
// unlike the wording of the message.
inline constexpr DeleteMessage LabelDeleteMessage{" Delete Label",
                                                  "Do you really want to delete the label? This is irreversible!",
                                                  "deleteLabels", "buttonDeleteLabels"};
inline constexpr DeleteMessage ProjectDeleteMessage{" Delete Project",
                                                    "Do you really want to delete the project? This is irreversible!",
                                                    "deleteProject", "buttonDeleteProject"};
// Test cases and test sequences have separate ids, so the two dialogs stay distinct.
inline constexpr DeleteMessage TestCaseDeleteMessage{
    " Delete Test Case", "Do you really want to delete the test case? This is irreversible!", "deleteTestCase",
    "buttonDeleteTestCase"};
inline constexpr DeleteMessage TestSequenceDeleteMessage{
    " Delete Test Sequence", "Do you really want to delete the test sequence? This is irreversible!",
    "deleteTestSequence", "buttonDeleteTestSequence"};

}  // namespace qrv::domain::modal
