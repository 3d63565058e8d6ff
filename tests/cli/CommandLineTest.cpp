// kestrow-cli's table of commands and options, and the parser that reads a
// command line against it.
#include "cli/CommandLine.h"
#include "i18n/Translations.h"

#include <gtest/gtest.h>

namespace kestrow::cli {
namespace {

// Sets the language for its lifetime; on exit it restores English, not whichever language was set
// before.
class TLanguageScope {
public:
    explicit TLanguageScope(TLanguage language) { SetCurrentLanguage(language); }
    ~TLanguageScope() { SetCurrentLanguage(TLanguage::lgEnglish); }
};

// A forgotten text would show as "[key]" in the help, the man page and the
// completions.
TEST(CommandTable, EveryTextIsInBothLanguages) {
    std::vector<std::string> keys;
    for (const TCommandRow& command : CommandTable()) {
        // Every command needs a summary and a description; the operand text only when it has one.
        keys.insert(keys.end(), {command.SummaryKey, command.DescriptionKey});
        if (!command.OperandKey.empty()) {
            keys.push_back(command.OperandKey);
        }
        for (const TOptionRow& option : command.Options) {
            keys.push_back(option.HelpKey);
            if (!option.ValueKey.empty()) {
                keys.push_back(option.ValueKey);
            }
            // Each option stores into exactly one target: either a flag or a value.
            EXPECT_NE(option.Flag == nullptr, option.Value == nullptr) << command.Name << " " << option.Name;
            // A value name is present exactly when the option takes a value, that is, when it is
            // not a flag.
            EXPECT_EQ(option.ValueKey.empty(), option.Flag != nullptr) << command.Name << " " << option.Name;
        }
    }
    // The help and version options and each exit code also show text, so their keys are checked
    // too.
    keys.insert(keys.end(), {HelpOption().HelpKey, VersionOption().HelpKey});
    for (const TExitCodeRow& code : ExitCodeTable()) {
        keys.push_back(code.HelpKey);
    }
    // Each key must translate in both languages; a missing one comes back as "[key]".
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        TLanguageScope scope(language);
        for (const std::string& key : keys) {
            EXPECT_NE(TranslateKey(key), "[" + key + "]");
        }
    }
}

TEST(ParseArguments, ReadsCommandsOptionsAndOperands) {
    TArguments arguments;
    std::string error;
    // After "=", the whole rest is the value, space included.
    ASSERT_TRUE(ParseArguments({"receive", "--watch", "--into=/in box"}, arguments, error)) << error;
    EXPECT_EQ(arguments.Command, TCommand::cmReceive);
    EXPECT_TRUE(arguments.Watch);
    EXPECT_EQ(arguments.Into, "/in box");

    // After "--", every word is a path, even ones shaped like options.
    ASSERT_TRUE(ParseArguments({"send", "a", "--", "--help", "-b"}, arguments, error)) << error;
    EXPECT_EQ(arguments.Paths, (std::vector<std::string>{"a", "--help", "-b"}));

    ASSERT_TRUE(ParseArguments({"config", "--bucket", "b", "--secret-key-stdin"}, arguments, error)) << error;
    EXPECT_EQ(arguments.Bucket, "b");
    EXPECT_TRUE(arguments.SecretKeyFromStdin);
    EXPECT_TRUE(arguments.ChangesSettings());

    // A reset, a change or a set-up of the passphrase changes the settings;
    // a passphrase generated alone does not.
    ASSERT_TRUE(ParseArguments({"config", "--reset-sealing", "--yes", "--passphrase-stdin"}, arguments, error))
        << error;
    EXPECT_TRUE(arguments.ResetSealing && arguments.Yes && arguments.PassphraseFromStdin);
    EXPECT_TRUE(arguments.ChangesSettings());
    ASSERT_TRUE(ParseArguments({"config", "--change-passphrase", "--generate-passphrase"}, arguments, error)) << error;
    EXPECT_TRUE(arguments.ChangesSettings());
    ASSERT_TRUE(ParseArguments({"config", "--generate-passphrase"}, arguments, error)) << error;
    EXPECT_FALSE(arguments.ChangesSettings());

    // Each form turns into the help command; the topic is the command named, or none. "-h" after a
    // command makes that command the topic, even before a bad option.
    struct THelpCase {
        std::vector<std::string> Args;
        std::optional<TCommand> Topic;
    };
    const THelpCase helps[] = {
        {{"--help"}, std::nullopt},
        {{"help"}, std::nullopt},
        {{"help", "devices"}, TCommand::cmDevices},
        {{"devices", "-h", "--bogus"}, TCommand::cmDevices},
        {{"help", "--help"}, TCommand::cmHelp},
    };
    for (const THelpCase& c : helps) {
        ASSERT_TRUE(ParseArguments(c.Args, arguments, error)) << testing::PrintToString(c.Args) << error;
        EXPECT_EQ(arguments.Command, TCommand::cmHelp);
        EXPECT_EQ(arguments.HelpTopic, c.Topic) << testing::PrintToString(c.Args);
    }
    // The long and the short version option both select the version command.
    for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"-V"}}) {
        ASSERT_TRUE(ParseArguments(args, arguments, error)) << error;
        EXPECT_EQ(arguments.Command, TCommand::cmVersion);
    }
}

TEST(ParseArguments, RefusesWhatTheTableDoesNotHold) {
    struct TCase {
        std::vector<std::string> Args;
        std::string Error;
    };
    // Arguments are read in order, so the first bad word is the one reported, and a conflict names
    // the two options or operands it sees.
    const TCase cases[] = {
        {{}, "No command given."},
        {{"fetch"}, "Unknown command: fetch"},
        {{"help", "fetch"}, "Unknown command: fetch"},
        {{"help", "send", "receive"}, "Unknown argument: receive"},
        {{"--version", "send"}, "Unknown argument: send"},
        {{"send", "--version"}, "Unknown argument: --version"},
        {{"status", "--into", "x"}, "Unknown argument: --into"},
        {{"receive", "--once=yes"}, "Unknown argument: --once=yes"},
        {{"receive", "--into"}, "--into needs a value."},
        {{"receive", "--into="}, "--into needs a value."},
        {{"receive", "--once", "--watch"}, "--once and --watch cannot be used together."},
        {{"config", "--test", "--json"}, "--test and --json cannot be used together."},
        {{"config", "--passphrase-stdin", "--change-passphrase"},
         "--passphrase-stdin and --change-passphrase cannot be used together."},
        {{"config", "--no-passphrase", "--change-passphrase"},
         "--no-passphrase and --change-passphrase cannot be used together."},
        {{"config", "--reset-sealing", "--change-passphrase"},
         "--reset-sealing and --change-passphrase cannot be used together."},
        {{"config", "--generate-passphrase", "--no-passphrase"},
         "--generate-passphrase and --no-passphrase cannot be used together."},
        {{"config", "--secret-key=abc"}, "The secret key is never given on the command line"},
        {{"send"}, "send needs at least one file or folder."},
        {{"share"}, "share needs at least one file or folder, or --stop ID."},
        {{"share", "--for", "2h", "a"}, "--for takes one of: 1h|1d|7d"},
        {{"share", "--stop", "0123", "a"}, "--stop and a cannot be used together."},
        {{"share", "--stop", "0123", "--plain"}, "--stop and --plain cannot be used together."},
        {{"status", "--", "x"}, "Unknown argument: --"},
        // Read in order: what is wrong before --help is said.
        {{"send", "--bogus", "--help"}, "Unknown argument: --bogus"},
    };
    // Fresh arguments for each case, so nothing carries over from the case before.
    for (const TCase& c : cases) {
        TArguments arguments;
        std::string error;
        EXPECT_FALSE(ParseArguments(c.Args, arguments, error)) << testing::PrintToString(c.Args);
        // The error only has to start with the expected text, which allows more to follow.
        EXPECT_EQ(error.rfind(c.Error, 0), 0u) << testing::PrintToString(c.Args) << ": " << error;
    }
}

// An option with a fixed set of values: the parser takes only those, and the
// help shows them.
TEST(ParseArguments, TakesOnlyTheChoicesOfAnOptionThatHasSome) {
    // A made-up option: the keys are borrowed from existing ones only so that they translate, and
    // Value stores the chosen text into Into.
    TOptionRow mode;
    mode.Name = "--mode";
    mode.Choices = {"auto", "virtual", "path"};
    mode.ValueKey = "MsgCliMetaNom";
    mode.HelpKey = "MsgCliOptJson";
    mode.Value = &TArguments::Into;
    // A table of one command, passed to the overload that takes a table instead of the built-in
    // one.
    const std::vector<TCommandRow> commands{{"pick", TCommand::cmConfig, "", "", "", TValueKind::vkText, {mode}}};
    // The choices joined with '|' are what help shows as the option's value.
    EXPECT_EQ(ValueText(mode), "auto|virtual|path");

    TArguments arguments;
    std::string error;
    ASSERT_TRUE(ParseArguments({"pick", "--mode", "path"}, commands, arguments, error)) << error;
    EXPECT_EQ(arguments.Into, "path");
    // A value given after "=" is checked against the choices too.
    EXPECT_FALSE(ParseArguments({"pick", "--mode=other"}, commands, arguments, error));
    EXPECT_EQ(error, "--mode takes one of: auto|virtual|path");
    // Only commands in the given table are known, so receive is refused here.
    EXPECT_FALSE(ParseArguments({"receive"}, commands, arguments, error));
    EXPECT_EQ(error, "Unknown command: receive");
}

} // namespace
} // namespace kestrow::cli
