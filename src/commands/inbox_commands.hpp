// The desktop's inbox commands: the hospital's messages from the cloud document database, the
// unread count of the shell's badge, marking one read, downloading an attachment, and applying a
// downloaded configuration file or installing a downloaded certificate.
//
// Each decodes its arguments before any work and answers once, with the user-facing text of a
// failure; the expected refusals of a download or a file action are answers with `success`
// false. None keeps state; each may run on any thread, and calls may overlap.
#pragma once

#include <cstdint>

#include "commands/conventions.hpp"

namespace corlen::commands {

// The most messages the inbox commands read: the newest ones.
inline constexpr std::uint32_t k_inbox_limit = 100;

// No arguments. The newest `k_inbox_limit` messages as `HospitalMessage`, newest first.
[[nodiscard]] Answer get_messages(const Arguments& args);

// No arguments. How many of those messages are unread.
[[nodiscard]] Answer get_unread_count(const Arguments& args);

// `messageId` (text, one document-path segment). Sets the message's `read` and nothing else;
// answers null. Fails with `Validation` "Hospital code not configured." without a hospital code.
[[nodiscard]] Answer mark_message_read(const Arguments& args);

// `messageId` (text), `attachmentIndex` (u32), `fileName` (text: the attachment's `filename`,
// the name the screen shows), `fileUrl` (text), `fileNames` (texts: the `filename` of each of
// the message's attachments in order, so two of one name each keep a file of their own). The
// `AttachmentDownloadResult` of `messaging::download_attachment`.
[[nodiscard]] Answer download_attachment(const Arguments& args);

// `filePath` (text). The `FileActionResult` of `messaging::apply_config_file`.
[[nodiscard]] Answer apply_config_file(const Arguments& args);

// `filePath` (text). The `FileActionResult` of `messaging::install_certificate`.
[[nodiscard]] Answer install_certificate(const Arguments& args);

}  // namespace corlen::commands
