#include "launcher/channel_settings.h"

#include <exception>
#include <memory>
#include <string_view>

#include <json/json.h>

#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "platform/file_ops_posix.h"
#include "system/c_system.h"

const std::string kChannelFileName = "channels.ini";
const std::string kGameClientFileName = "vellmark.exe";
// The program this build delivers; a shortcut must start the file that really lies beside
// the game, not a name of another platform.
const std::string kUpdaterFileName = "updater";
const std::string kPartnerLoginFileName = "QXLogin_Pelto.exe";
const std::string kDesktopShortcutFileName = "PeltoQuarrow.desktop";

const std::string kDefaultChannel = "cn_prod_Pelto";
const std::string kVantuChannel = "cn_prod_vantu";

namespace {

// A channel file is a few dozen bytes; anything past this is not one of ours, and reading
// it whole would let a stray file beside the program claim any amount of memory.
constexpr uint64_t kMaxChannelFileSize = 64 * 1024;

// The error text the failure box shows when the shortcut could not be made.
constexpr const char* kShortcutFailedText = "创建快捷方式失败";

enum class EReadResult {
    Text,      // the file's content (possibly empty after the NUL cut)
    Nothing,   // missing, unreadable or empty
    TooLarge,  // larger than any channel file
};

// The channel: made on first use and never freed, so that nothing that runs during
// static destruction finds it gone.
std::string& ChannelStorage() {
    static std::string* channel = new std::string();
    return *channel;
}

EReadResult ReadChannelBytes(const std::string& path, bool descramble, std::string& text) {
    text.clear();
    if (path.empty()) {
        return EReadResult::Nothing;
    }
    std::string buffer;
    switch (ReadWholeFile(UTF8ToANSI(path), kMaxChannelFileSize, buffer)) {
    case EWholeFileRead::Missing:
        return EReadResult::Nothing;
    case EWholeFileRead::TooLarge:
        return EReadResult::TooLarge;
    case EWholeFileRead::Read:
        break;
    }
    if (descramble) {
        for (char& byte : buffer) {
            byte = static_cast<char>(static_cast<uint8_t>(byte) ^ kChannelFileKey);
        }
    }
    const size_t nul = buffer.find('\0');
    if (nul != std::string::npos) {
        buffer.resize(nul);
    }
    text = std::move(buffer);
    return EReadResult::Text;
}

std::string ProgramFile(const std::string& name) {
    return CSystem::GetProgramDirectory() + "/" + name;
}

}  // namespace

std::string ReadScrambledFile(const std::string& path, bool descramble) {
    std::string text;
    ReadChannelBytes(path, descramble, text);
    return text;
}

std::string ParseChannelText(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    // Deeply nested garbage ends the parse rather than the stack.
    builder["stackLimit"] = 256;
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& error) {
        errors = error.what();
    }
    if (!parsed) {
        LOG_LINE << "Channel file is no JSON: " << errors << kEndLine;
        return std::string();
    }
    if (!root.isObject()) {
        LOG_LINE << "Channel file holds no JSON object" << kEndLine;
        return std::string();
    }
    static constexpr std::string_view kChannelKey = "channel";
    const Json::Value* channel = root.find(kChannelKey.data(), kChannelKey.data() + kChannelKey.size());
    if (channel == nullptr || !channel->isString()) {
        return std::string();
    }
    return channel->asString();
}

void ReadChannelFrom(const std::string& path) {
    std::string text;
    switch (ReadChannelBytes(path, true, text)) {
        case EReadResult::Nothing:
            SetChannel(kDefaultChannel);
            return;
        case EReadResult::TooLarge:
            LOG_LINE << "Channel file " << path << " is too large" << kEndLine;
            SetChannel(std::string());
            return;
        case EReadResult::Text:
            break;
    }
    // A file of NUL bytes only holds no text at all, which is no JSON either.
    SetChannel(ParseChannelText(text));
}

void ReadChannel() {
    ReadChannelFrom(ProgramFile(kChannelFileName));
}

std::string GetChannel() {
    return ChannelStorage();
}

void SetChannel(const std::string& channel) {
    ChannelStorage() = channel;
}

bool IsVantuChannel() {
    return ChannelStorage() == kVantuChannel;
}

std::string GetGameClientPath() {
    return ProgramFile(kGameClientFileName);
}

std::string GetUpdaterPath() {
    return ProgramFile(kUpdaterFileName);
}

std::string GetPartnerLoginPath() {
    return ProgramFile(kPartnerLoginFileName);
}

bool RunPartnerExitActionsIn(const std::string& programDirectory) {
    if (ChannelStorage() != kDefaultChannel) {
        return false;
    }
    const std::string loginProgram = programDirectory + "/" + kPartnerLoginFileName;
    if (!CSystem::FileExists(loginProgram)) {
        return false;
    }
    // The shortcut follows whether or not the delete worked: the partner's start path is
    // replaced by ours either way.
    CSystem::DeleteFile(loginProgram);
    return true;
}

bool RunPartnerExitActions() {
    return RunPartnerExitActionsIn(CSystem::GetProgramDirectory());
}

bool CreateDesktopShortcutIn(const std::string& desktopDirectory) {
    bool saved = false;
    if (!desktopDirectory.empty()) {
        std::string linkFile = desktopDirectory;
        if (linkFile.back() != '/') {
            linkFile += '/';
        }
        linkFile += kDesktopShortcutFileName;
        saved = CreateShellLinkUTF8(GetUpdaterPath(), std::string(), linkFile);
    } else {
        LOG_LINE << "No desktop folder for the shortcut" << kEndLine;
    }
    if (!saved) {
        CSystem::ShowMessageBox("Error", kShortcutFailedText, CSystem::kMessageBoxOk);
    }
    return saved;
}

void CreateDesktopShortcut() {
    CreateDesktopShortcutIn(GetDesktopDirectory());
}
