// kestrow-cli end to end: the built program as two (or three) computers that
// share the loopback s3rver's bucket, each with its own home, settings,
// temporary and runtime folders.
#include "CliTestSupport.h"
#include "seal/KeyFile.h"
#include "storage/StorageClient.h"
#include "support/SecretServiceSession.h"
#include "support/TransferTestSupport.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> DeviceNames(const rapidjson::Value& devices) {
    std::vector<std::string> names;
    for (const auto& device : devices.GetArray()) {
        names.emplace_back(device["computerName"].GetString());
    }
    return names;
}

bool EveryLineStartsWith(const std::string& text, const std::string& start) {
    for (size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
        if (text.compare(line, start.size(), start) != 0) {
            return false;
        }
        if (text.find('\n', line) == std::string::npos) {
            break;
        }
    }
    return true;
}

bool HasEscapeOrCarriageReturn(const std::string& text) {
    return text.find('\x1b') != std::string::npos || text.find('\r') != std::string::npos;
}

class CliTest : public TCliFixture {
protected:
    std::vector<std::string> RegisteredNames() {
        const TCliRun run = RunCli(FAlpha, {"devices", "--json"});
        EXPECT_EQ(run.Code, 0) << run.Err;
        return DeviceNames(ParseJson(run.Out)["devices"]);
    }

    // A download of ALPHA's archive that lasts long enough to be seen: its
    // body, not the tail fetched first with a range.
    void ThrottleAlphaArchive(int bytesPerSecond) {
        AddServerFault("{\"method\":\"GET\",\"keyPrefix\":\"ALPHA_upload\",\"ranged\":false,\"action\":\"throttle\","
                       "\"bytesPerSecond\":" +
                       std::to_string(bytesPerSecond) + "}");
    }
};

TEST_F(CliTest, ConfigIsSetFromStdinShownMaskedAndTested) {
    Configure(FAlpha);
    const TCliRun shown = RunCli(FAlpha, {"config"});
    ASSERT_EQ(shown.Code, 0) << shown.Err;
    EXPECT_NE(shown.Out.find("Secret access key  ********\n"), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("Bucket             " + FConfig.S3Bucket + "\n"), std::string::npos) << shown.Out;
    const TCliRun json = RunCli(FAlpha, {"config", "--json"});
    ASSERT_EQ(json.Code, 0) << json.Err;
    const rapidjson::Document settings = ParseJson(json.Out);
    EXPECT_EQ(std::string(settings["endpoint"].GetString()), FConfig.S3Endpoint);
    EXPECT_EQ(std::string(settings["accessKey"].GetString()), "S3RVER");
    EXPECT_EQ(std::string(settings["secretKey"].GetString()), "********");
    EXPECT_EQ(std::string(settings["bucket"].GetString()), FConfig.S3Bucket);
    EXPECT_EQ(std::string(settings["configFile"].GetString()), FAlpha.ConfigFile().string());
    EXPECT_TRUE(settings["configured"].GetBool());

    EXPECT_EQ(std::string(settings["addressing"].GetString()), "auto");

    const std::string port = std::to_string(TestS3Port());
    const std::string virtualUrl = "http://" + FConfig.S3Bucket + ".s3.localhost:" + port + "/";
    const std::string pathUrl = "http://s3.localhost:" + port + "/" + FConfig.S3Bucket + "/";
    const TCliRun test = RunCli(FAlpha, {"config", "--test"});
    EXPECT_EQ(test.Code, 0) << test.Err;
    EXPECT_EQ(test.Out, "Connection successful.\nAddressing: virtual-hosted, " + virtualUrl + S3rverCheckText() + "\n");
    // What the check learnt is the bucket's record, which status gives too.
    const TCliRun status = RunCli(FAlpha, {"status", "--json"});
    ASSERT_EQ(status.Code, 0) << status.Err;
    const rapidjson::Document facts = ParseJson(status.Out);
    for (const auto& [member, value] : std::vector<std::pair<const char*, const char*>>{{"Addressing", "virtual"},
                                                                                        {"Write", "yes"},
                                                                                        {"Delete", "yes"},
                                                                                        {"IfNoneMatchOnPut", "ignored"},
                                                                                        {"IfMatchOnPut", "ignored"},
                                                                                        {"IfMatchOnDelete", "ignored"},
                                                                                        {"Versioning", "unknown"},
                                                                                        {"versionsProblem", ""}}) {
        EXPECT_EQ(std::string(facts["bucket"][member].GetString()), value) << member;
    }
    EXPECT_EQ(facts["bucket"]["ClockSkewSeconds"].GetInt(), 0);

    // The addressing is a setting of its own; the test then tries that form alone.
    ASSERT_EQ(RunCli(FAlpha, {"config", "--addressing", "path"}).Code, 0);
    EXPECT_NE(RunCli(FAlpha, {"config"}).Out.find("Addressing         path\n"), std::string::npos);
    const TCliRun pathTest = RunCli(FAlpha, {"config", "--test"});
    EXPECT_EQ(pathTest.Code, 0) << pathTest.Err;
    EXPECT_EQ(pathTest.Out, "Connection successful.\nAddressing: path-style, " + pathUrl + S3rverCheckText() + "\n");
    const TCliRun sideways = RunCli(FAlpha, {"config", "--addressing", "sideways"});
    EXPECT_EQ(sideways.Code, 1);
    EXPECT_EQ(sideways.Err.rfind("kestrow-cli: --addressing takes one of: auto|virtual|path\n", 0), 0u) << sideways.Err;
    ASSERT_EQ(RunCli(FAlpha, {"config", "--addressing=auto"}).Code, 0);
    EXPECT_NE(ReadFileBytes(FAlpha.ConfigFile()).find("S3Addressing=auto\r\n"), std::string::npos);

    // A secret on the command line is refused and changes nothing.
    const std::string before = ReadFileBytes(FAlpha.ConfigFile());
    const TCliRun inArguments = RunCli(FAlpha, {"config", "--secret-key", "leaked-secret"});
    EXPECT_EQ(inArguments.Code, 1);
    EXPECT_NE(inArguments.Err.find("--secret-key-stdin"), std::string::npos) << inArguments.Err;
    EXPECT_EQ(ReadFileBytes(FAlpha.ConfigFile()), before);

    // Another secret is stored obfuscated and never shown; an unknown key
    // fails the test with the window's text and the server's answer.
    Configure(FAlpha, "other-secret-1234");
    EXPECT_EQ(ReadFileBytes(FAlpha.ConfigFile()).find("other-secret-1234"), std::string::npos);
    const TCliRun masked = RunCli(FAlpha, {"config", "--json"});
    EXPECT_EQ(masked.Out.find("other-secret-1234"), std::string::npos) << masked.Out;
    ASSERT_EQ(RunCli(FAlpha, {"config", "--access-key", "NOBODY"}).Code, 0);
    const TCliRun failed = RunCli(FAlpha, {"config", "--test"});
    EXPECT_EQ(failed.Code, 3);
    EXPECT_EQ(failed.Err, "kestrow-cli: Connection failed: HTTP 403: Forbidden. The access key ID NOBODY is unknown "
                          "to this server: check it in the settings (InvalidAccessKeyId).\nkestrow-cli: Tried "
                          "virtual-hosted, " +
                              virtualUrl +
                              ": HTTP 403: Forbidden (InvalidAccessKeyId)\nkestrow-cli: Tried path-style, " + pathUrl +
                              ": HTTP 403: Forbidden (InvalidAccessKeyId)\n");
}

// The passphrase is checked against the bucket when it is set, not at the
// first receive; config and status say whether sealing is on and where each
// secret is kept.
TEST_F(CliTest, PassphraseIsCheckedAgainstTheBucketAtOnceAndConfigSaysWhereSecretsAre) {
    PairCli();
    const TCliRun first = RunCli(FAlpha, {"config", "--passphrase-stdin"}, "correct horse battery staple\n");
    ASSERT_EQ(first.Code, 0) << first.Err;
    EXPECT_NE(first.Out.find("Sealing is on"), std::string::npos) << first.Out;
    std::string object;
    ASSERT_TRUE(StorageGetText(FConfig, KeyFileObjectKey, object));
    TKeyFile check;
    EXPECT_TRUE(ParseKeyFile(object, check)) << object;
    EXPECT_EQ(check.Version, 2);

    // Another passphrase on the second computer is told at once; nothing is saved.
    const std::string before = ReadFileBytes(FBravo.ConfigFile());
    const TCliRun wrong = RunCli(FBravo, {"config", "--passphrase-stdin"}, "correct horse\n");
    EXPECT_EQ(wrong.Code, 1);
    EXPECT_NE(wrong.Err.find("not the one the other computer set"), std::string::npos) << wrong.Err;
    EXPECT_EQ(ReadFileBytes(FBravo.ConfigFile()), before);
    const TCliRun inArguments = RunCli(FBravo, {"config", "--passphrase", "correct horse battery"});
    EXPECT_EQ(inArguments.Code, 1);
    EXPECT_NE(inArguments.Err.find("--passphrase-stdin"), std::string::npos) << inArguments.Err;

    const TCliRun same = RunCli(FBravo, {"config", "--passphrase-stdin"}, "correct horse battery staple\n");
    ASSERT_EQ(same.Code, 0) << same.Err;
    const rapidjson::Document alpha = ParseJson(RunCli(FAlpha, {"config", "--json"}).Out);
    const rapidjson::Document bravo = ParseJson(RunCli(FBravo, {"config", "--json"}).Out);
    EXPECT_TRUE(bravo["sealed"].GetBool());
    EXPECT_EQ(std::string(bravo["sealingKeyId"].GetString()), alpha["sealingKeyId"].GetString());
    EXPECT_EQ(std::string(bravo["sealingKeyKept"].GetString()), "file");
    EXPECT_EQ(std::string(bravo["secretKeyKept"].GetString()), "file");
    EXPECT_TRUE(bravo["usageEvent"].GetBool());
    const fs::path keyFile = FBravo.ConfigFile().parent_path() / "sealing.key";
    const TCliRun shown = RunCli(FBravo, {"config"});
    EXPECT_NE(shown.Out.find("Sealing            on (key " + std::string(bravo["sealingKeyId"].GetString()) + ")\n"),
              std::string::npos)
        << shown.Out;
    EXPECT_NE(shown.Out.find("Secret key kept    in " + FBravo.ConfigFile().string() + ", obfuscated\n"),
              std::string::npos)
        << shown.Out;
    EXPECT_NE(shown.Out.find("Sealing key kept   in " + keyFile.string() + ", readable by you alone\n"),
              std::string::npos)
        << shown.Out;
    EXPECT_TRUE(ParseJson(RunCli(FBravo, {"status", "--json"}).Out)["sealed"].GetBool());

    // The usage event's setting, and DO_NOT_TRACK over it.
    ASSERT_EQ(RunCli(FBravo, {"config", "--usage-event", "off"}).Code, 0);
    EXPECT_FALSE(ParseJson(RunCli(FBravo, {"config", "--json"}).Out)["usageEvent"].GetBool());
    EXPECT_NE(RunCli(FBravo, {"config"}).Out.find("Usage event        off\n"), std::string::npos);
    EXPECT_EQ(RunCli(FBravo, {"config", "--usage-event", "maybe"}).Code, 1);
    ASSERT_EQ(RunCli(FBravo, {"config", "--usage-event", "on"}).Code, 0);
    FSandbox.SetEnv("DO_NOT_TRACK", "1");
    EXPECT_NE(RunCli(FBravo, {"config"}).Out.find("Usage event        off (DO_NOT_TRACK is set)\n"), std::string::npos);
    FSandbox.SetEnv("DO_NOT_TRACK", std::nullopt);

    const TCliRun off = RunCli(FBravo, {"config", "--no-passphrase"});
    ASSERT_EQ(off.Code, 0) << off.Err;
    EXPECT_NE(off.Out.find("Sealing is off"), std::string::npos) << off.Out;
    EXPECT_FALSE(fs::exists(keyFile));
    EXPECT_FALSE(ParseJson(RunCli(FBravo, {"status", "--json"}).Out)["sealed"].GetBool());
}

// From the command line a new passphrase must be strong enough, may be
// generated, changes (the current one, then the new one, read as
// --passphrase-stdin reads them), and the way out when it is lost is a
// reset, after a confirmation. The other computer is told at its next use.
TEST_F(CliTest, APassphraseIsGeneratedChangedAndResetFromTheCommandLine) {
    PairCli();
    std::string text;
    const TCliRun weak = RunCli(FAlpha, {"config", "--passphrase-stdin"}, "hunter2hunter2\n");
    EXPECT_EQ(weak.Code, 1);
    EXPECT_NE(weak.Err.find("too easy to guess"), std::string::npos) << weak.Err;
    EXPECT_FALSE(StorageGetText(FConfig, "sealing.json", text));

    // Alone, --generate-passphrase prints one and changes nothing.
    const TCliRun printed = RunCli(FAlpha, {"config", "--generate-passphrase"});
    ASSERT_EQ(printed.Code, 0) << printed.Err;
    const std::string shown = printed.Out.substr(0, printed.Out.find('\n'));
    EXPECT_EQ(shown.size(), 24u) << printed.Out;
    EXPECT_NE(printed.Out.find("\nStrength: excellent (100 bits)\n"), std::string::npos) << printed.Out;
    EXPECT_FALSE(StorageGetText(FConfig, "sealing.json", text));

    // With --passphrase-stdin, the generated one is set, and shown once.
    const TCliRun generated = RunCli(FAlpha, {"config", "--passphrase-stdin", "--generate-passphrase"});
    ASSERT_EQ(generated.Code, 0) << generated.Err;
    const std::string marker = "Generated passphrase (write it down: it is not shown again): ";
    const size_t at = generated.Out.find(marker);
    ASSERT_NE(at, std::string::npos) << generated.Out;
    const std::string passphrase = generated.Out.substr(at + marker.size(), 24);
    ASSERT_EQ(RunCli(FBravo, {"config", "--passphrase-stdin"}, passphrase + "\n").Code, 0);

    // The change: a wrong current passphrase changes nothing.
    const TCliRun wrong =
        RunCli(FAlpha, {"config", "--change-passphrase"}, "not the passphrase\nnorthwind archive lantern mosaic\n");
    EXPECT_EQ(wrong.Code, 1);
    EXPECT_NE(wrong.Err.find("is not this bucket's: nothing was changed"), std::string::npos) << wrong.Err;
    const TCliRun changed =
        RunCli(FAlpha, {"config", "--change-passphrase"}, passphrase + "\nnorthwind archive lantern mosaic\n");
    ASSERT_EQ(changed.Code, 0) << changed.Err;
    EXPECT_NE(changed.Out.find("The passphrase is changed. Type the new one on the other computer too"),
              std::string::npos)
        << changed.Out;
    // BRAVO is told at its next use, and sends nothing until it types it.
    EXPECT_NE(RunCli(FBravo, {"status"}).Out.find("was changed on the other computer"), std::string::npos);
    EXPECT_NE(std::string(ParseJson(RunCli(FBravo, {"status", "--json"}).Out)["sealingProblem"].GetString())
                  .find("was changed on the other computer"),
              std::string::npos);
    const TCliRun blocked = RunCli(FBravo, {"send", Write("b.txt", "from bravo").string()});
    EXPECT_EQ(blocked.Code, 3);
    EXPECT_NE(blocked.Err.find("type the new one in the settings (kestrow-cli config --passphrase-stdin)"),
              std::string::npos)
        << blocked.Err;
    EXPECT_FALSE(StorageGetText(FConfig, "BRAVO_manifest.json", text));
    ASSERT_EQ(RunCli(FBravo, {"config", "--passphrase-stdin"}, "northwind archive lantern mosaic\n").Code, 0);
    EXPECT_EQ(RunCli(FBravo, {"status"}).Out.find("changed on the other computer"), std::string::npos);
    ASSERT_EQ(RunCli(FBravo, {"send", Write("b.txt", "from bravo").string()}).Code, 0);

    // The reset asks first: never from a script without --yes, and on a
    // terminal only once RESET is typed.
    const TCliRun unconfirmed = RunCli(FAlpha, {"config", "--reset-sealing"});
    EXPECT_EQ(unconfirmed.Code, 1);
    EXPECT_NE(unconfirmed.Err.find("add --yes"), std::string::npos) << unconfirmed.Err;
    const TCliRun declined = RunCliOnTerminal(FAlpha, {"config", "--reset-sealing"}, "Type RESET", "no\n");
    EXPECT_EQ(declined.Code, 1);
    EXPECT_NE(declined.Out.find("can then be opened by no one"), std::string::npos) << declined.Out;
    EXPECT_NE(declined.Out.find("Nothing was reset."), std::string::npos) << declined.Out;
    EXPECT_TRUE(StorageGetText(FConfig, "sealing.json", text));
    const TCliRun reset = RunCliOnTerminal(FAlpha, {"config", "--reset-sealing"}, "Type RESET", "RESET\n");
    ASSERT_EQ(reset.Code, 0) << reset.Out;
    EXPECT_NE(reset.Out.find("Sealing is reset"), std::string::npos) << reset.Out;
    EXPECT_FALSE(StorageGetText(FConfig, "sealing.json", text));
    EXPECT_FALSE(ParseJson(RunCli(FAlpha, {"config", "--json"}).Out)["sealed"].GetBool());
    const TCliRun gone = RunCli(FBravo, {"send", Write("c.txt", "after the reset").string()});
    EXPECT_EQ(gone.Code, 3);
    EXPECT_NE(gone.Err.find("The bucket's sealing.json is gone"), std::string::npos) << gone.Err;
    // A new passphrase in the same breath: a new bucket key.
    const TCliRun again = RunCli(FAlpha, {"config", "--reset-sealing", "--yes", "--passphrase-stdin"},
                                 "a long passphrase of unrelated words\n");
    ASSERT_EQ(again.Code, 0) << again.Err;
    EXPECT_NE(ParseJson(RunCli(FAlpha, {"config", "--json"}).Out)["sealingKeyId"].GetString(),
              ParseJson(RunCli(FBravo, {"config", "--json"}).Out)["sealingKeyId"].GetString());
}

// With a Secret Service on the session, the secrets go there and config says so.
TEST_F(CliTest, ConfigSaysTheSecretsAreInTheDesktopsKeyring) {
    TSecretServiceSession session(FSandbox.Root() / "session");
    ASSERT_TRUE(session.StartKeyring(true));
    Configure(FAlpha);
    ASSERT_EQ(RunCli(FAlpha, {"config", "--passphrase-stdin"}, "a long passphrase of unrelated words\n").Code, 0);
    const std::string file = ReadFileBytes(FAlpha.ConfigFile());
    EXPECT_NE(file.find("S3SecretKey=\r\n"), std::string::npos) << file;
    EXPECT_FALSE(fs::exists(FAlpha.ConfigFile().parent_path() / "sealing.key"));
    const TCliRun shown = RunCli(FAlpha, {"config"});
    EXPECT_NE(shown.Out.find("Secret key kept    in the desktop's keyring\n"), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("Sealing key kept   in the desktop's keyring\n"), std::string::npos) << shown.Out;
    EXPECT_EQ(RunCli(FAlpha, {"config", "--test"}).Code, 0);
    // Locked at the next session: told, and no command goes on without it.
    ASSERT_TRUE(session.StartKeyring(false));
    const TCliRun locked = RunCli(FAlpha, {"status"});
    EXPECT_EQ(locked.Code, 2);
    EXPECT_NE(locked.Err.find("unlock it"), std::string::npos) << locked.Err;
}

// Two computers with one passphrase exchange sealed bundles; a computer
// without it, or one that gets a plain bundle while sealing is on, refuses
// the bundle (exit 4), writes nothing and leaves it in the bucket.
TEST_F(CliTest, SealedBundlesPassWithOnePassphraseAndAreRefusedAndKeptOtherwise) {
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"config", "--passphrase-stdin"}, "correct horse battery staple\n").Code, 0);
    const fs::path folder = FSandbox.Root() / "src" / "Cobalt-Harbor";
    WriteFileBytes(folder / "ledger.bin", RandomBytes(700000, 3));
    ASSERT_EQ(RunCli(FAlpha, {"send", folder.string()}).Code, 0);
    const std::vector<std::string> waiting = BucketKeys();
    ASSERT_EQ(waiting.size(), 4u);

    const fs::path inbox = FSandbox.Root() / "inbox";
    const TCliRun without = RunCli(FBravo, {"receive", "--once", "--into", inbox.string()});
    EXPECT_EQ(without.Code, 4);
    EXPECT_NE(without.Err.find("Bundle from ALPHA refused: it is sealed, and this computer has no passphrase"),
              std::string::npos)
        << without.Err;
    EXPECT_TRUE(FilesBelow(inbox).empty());
    // The bundle stays, with the note that tells ALPHA why it was refused.
    std::vector<std::string> refused = waiting;
    refused.insert(refused.begin() + 1, "ALPHA_refusal.json");
    EXPECT_EQ(BucketKeys(), refused);
    EXPECT_NE(RunCli(FBravo, {"status"}).Out.find("(sealed: this computer has no passphrase)"), std::string::npos);

    ASSERT_EQ(RunCli(FBravo, {"config", "--passphrase-stdin"}, "correct horse battery staple\n").Code, 0);
    const TCliRun received = RunCli(FBravo, {"receive", "--once", "--into", inbox.string()});
    ASSERT_EQ(received.Code, 0) << received.Err;
    EXPECT_EQ(FilesBelow(inbox), (std::vector<std::string>{"Cobalt-Harbor/ledger.bin"}));
    EXPECT_TRUE(ReadFileBytes(inbox / "Cobalt-Harbor" / "ledger.bin") == ReadFileBytes(folder / "ledger.bin"));
    // BRAVO keeps the newest sequence it placed in the bucket too, sealed.
    EXPECT_EQ(BucketKeys(), (std::vector<std::string>{"BRAVO_placed.json", "devices.json", "sealing.json"}));

    // A plain bundle, from a computer without the passphrase, as any peer sends it.
    ASSERT_EQ(RunCli(FBravo, {"config", "--no-passphrase"}).Code, 0);
    ASSERT_EQ(RunCli(FBravo, {"send", Write("plain.txt", "in the clear").string()}).Code, 0);
    std::string manifest;
    ASSERT_TRUE(StorageGetText(FConfig, "BRAVO_manifest.json", manifest));
    EXPECT_EQ(manifest.rfind("{\"ObjectKey\":\"BRAVO_upload-", 0), 0u) << manifest;
    const std::vector<std::string> plainWaiting = BucketKeys();
    const fs::path alphaInbox = FSandbox.Root() / "alpha-inbox";
    const TCliRun plain = RunCli(FAlpha, {"receive", "--once", "--into", alphaInbox.string()});
    EXPECT_EQ(plain.Code, 4);
    EXPECT_NE(plain.Err.find("Bundle from BRAVO refused: it is not sealed"), std::string::npos) << plain.Err;
    EXPECT_TRUE(FilesBelow(alphaInbox).empty());
    std::vector<std::string> plainRefused = plainWaiting;
    plainRefused.push_back("BRAVO_refusal.json");
    std::sort(plainRefused.begin(), plainRefused.end());
    EXPECT_EQ(BucketKeys(), plainRefused);
    // Shown without its names or times, which the provider may have written.
    const TCliRun status = RunCli(FAlpha, {"status"});
    EXPECT_NE(status.Out.find("(not sealed: it will be refused)"), std::string::npos) << status.Out;
    EXPECT_EQ(status.Out.find("plain.txt"), std::string::npos) << status.Out;
    const rapidjson::Document json = ParseJson(RunCli(FAlpha, {"status", "--json"}).Out);
    EXPECT_TRUE(json["incoming"]["refusedUnsealed"].GetBool());
    EXPECT_FALSE(json["incoming"]["sealed"].GetBool());
    EXPECT_TRUE(json["incoming"]["files"].Empty());
    EXPECT_TRUE(json["incoming"]["uploadedAt"].IsNull());
}

TEST_F(CliTest, SendThenReceiveOnceGivesTheSameBytesInPlainLines) {
    PairCli();
    const fs::path folder = FSandbox.Root() / "src" / "photos";
    WriteFileBytes(folder / "2024" / "a.bin", RandomBytes(700000, 1));
    WriteFileBytes(folder / "b.txt", "text\n");
    const fs::path single = Write("report.pdf", RandomBytes(50000, 2));

    const TCliRun sent = RunCli(FAlpha, {"send", folder.string(), single.string()});
    ASSERT_EQ(sent.Code, 0) << sent.Err;
    EXPECT_NE(sent.Out.find("Sending 100%"), std::string::npos) << sent.Out;
    EXPECT_NE(sent.Out.find("Sent: 3 files,"), std::string::npos) << sent.Out;

    const fs::path inbox = FSandbox.Root() / "inbox";
    const TCliRun received = RunCli(FBravo, {"receive", "--once", "--into", inbox.string()});
    ASSERT_EQ(received.Code, 0) << received.Err;
    EXPECT_NE(received.Out.find("Received from ALPHA (3 files,"), std::string::npos) << received.Out;
    EXPECT_EQ(FilesBelow(inbox), (std::vector<std::string>{"photos/2024/a.bin", "photos/b.txt", "report.pdf"}));
    EXPECT_EQ(ReadFileBytes(inbox / "photos" / "2024" / "a.bin"), ReadFileBytes(folder / "2024" / "a.bin"));
    EXPECT_EQ(ReadFileBytes(inbox / "photos" / "b.txt"), "text\n");
    EXPECT_EQ(ReadFileBytes(inbox / "report.pdf"), ReadFileBytes(single));
    EXPECT_EQ(BucketKeys(), std::vector<std::string>{"devices.json"});

    // Output into pipes: plain lines, no escape codes, no redrawn line.
    for (const TCliRun* run : {&sent, &received}) {
        EXPECT_FALSE(HasEscapeOrCarriageReturn(run->Out)) << run->Out;
        EXPECT_FALSE(HasEscapeOrCarriageReturn(run->Err)) << run->Err;
    }
    const TCliRun nothing = RunCli(FBravo, {"receive", "--into", inbox.string()});
    EXPECT_EQ(nothing.Code, 0) << nothing.Err;
    EXPECT_EQ(nothing.Out, "Nothing waits for this computer.\n");
}

TEST_F(CliTest, StatusAndDevicesJsonDescribeTheComputersAndTheWaitingBundle) {
    PairCli();
    const fs::path file = Write("notes.txt", "some notes");
    ASSERT_EQ(RunCli(FAlpha, {"send", file.string()}).Code, 0);

    const TCliRun bravo = RunCli(FBravo, {"status", "--json"});
    ASSERT_EQ(bravo.Code, 0) << bravo.Err;
    const rapidjson::Document seen = ParseJson(bravo.Out);
    EXPECT_EQ(std::string(seen["computerName"].GetString()), "BRAVO");
    EXPECT_EQ(std::string(seen["keyName"].GetString()), "BRAVO");
    EXPECT_EQ(DeviceNames(seen["devices"]), (std::vector<std::string>{"ALPHA", "BRAVO"}));
    EXPECT_FALSE(seen["devices"][0]["thisComputer"].GetBool());
    EXPECT_TRUE(seen["devices"][1]["thisComputer"].GetBool());
    EXPECT_FALSE(seen["outgoing"]["waiting"].GetBool());
    const auto& incoming = seen["incoming"];
    EXPECT_EQ(std::string(incoming["keyName"].GetString()), "ALPHA");
    EXPECT_TRUE(incoming["waiting"].GetBool());
    // Its files by their names: no folder of the computer that sent them.
    ASSERT_EQ(incoming["files"].Size(), 1u);
    EXPECT_EQ(std::string(incoming["files"][0].GetString()), "notes.txt");

    const TCliRun alpha = RunCli(FAlpha, {"status", "--json"});
    ASSERT_EQ(alpha.Code, 0) << alpha.Err;
    const rapidjson::Document own = ParseJson(alpha.Out);
    const auto& outgoing = own["outgoing"];
    ASSERT_TRUE(outgoing["waiting"].GetBool());
    // Removed by its sender once more than 60 whole minutes old.
    EXPECT_EQ(UtcAt(outgoing["expiresAt"].GetString()) - UtcAt(outgoing["uploadedAt"].GetString()),
              std::chrono::minutes(61));
    EXPECT_FALSE(own["incoming"]["waiting"].GetBool());

    // devices registers nothing and lists the registry; --remove takes one out.
    const TCliRun removed = RunCli(FAlpha, {"devices", "--remove", "bravo", "--yes", "--json"});
    ASSERT_EQ(removed.Code, 0) << removed.Err;
    EXPECT_EQ(DeviceNames(ParseJson(removed.Out)["devices"]), std::vector<std::string>{"ALPHA"});
    const TCliRun unknown = RunCli(FAlpha, {"devices", "--remove", "DELTA"});
    EXPECT_EQ(unknown.Code, 1);
    EXPECT_EQ(unknown.Err, "kestrow-cli: No registered device is named DELTA.\n");
}

// Each computer keeps its own side of a transfer; history needs no settings
// and no bucket.
TEST_F(CliTest, HistoryGivesTheSendsAndReceiptsOfThisComputer) {
    const TCliRun empty = RunCli(FAlpha, {"history"});
    EXPECT_EQ(empty.Code, 0) << empty.Err;
    EXPECT_EQ(empty.Out, "No transfer yet.\n");
    EXPECT_EQ(RunCli(FAlpha, {"history", "--json"}).Out, "{\"transfers\":[]}\n");

    PairCli();
    const fs::path file = Write("notes.txt", "some notes");
    ASSERT_EQ(RunCli(FAlpha, {"send", file.string()}).Code, 0);
    const fs::path inbox = FSandbox.Root() / "inbox";
    ASSERT_EQ(RunCli(FBravo, {"receive", "--into", inbox.string()}).Code, 0);

    const TCliRun alpha = RunCli(FAlpha, {"history", "--json"});
    ASSERT_EQ(alpha.Code, 0) << alpha.Err;
    const rapidjson::Document sent = ParseJson(alpha.Out);
    ASSERT_EQ(sent["transfers"].Size(), 1u);
    const auto& send = sent["transfers"][0];
    EXPECT_EQ(std::string(send["direction"].GetString()), "sent");
    EXPECT_EQ(std::string(send["computer"].GetString()), "BRAVO");
    EXPECT_EQ(send["files"].GetInt64(), 1);
    EXPECT_EQ(send["bytes"].GetInt64(), 10);
    ASSERT_EQ(send["names"].Size(), 1u);
    EXPECT_EQ(std::string(send["names"][0].GetString()), "notes.txt");
    EXPECT_EQ(std::string(send["outcome"].GetString()), "done");
    TUtcTime at;
    EXPECT_TRUE(ParseIso8601Utc(send["at"].GetString(), at));

    const rapidjson::Document received = ParseJson(RunCli(FBravo, {"history", "--json"}).Out);
    ASSERT_EQ(received["transfers"].Size(), 1u);
    const auto& receipt = received["transfers"][0];
    EXPECT_EQ(std::string(receipt["direction"].GetString()), "received");
    EXPECT_EQ(std::string(receipt["computer"].GetString()), "ALPHA");
    EXPECT_EQ(std::string(receipt["folder"].GetString()), inbox.string());
    EXPECT_EQ(std::string(receipt["outcome"].GetString()), "done");

    const TCliRun text = RunCli(FBravo, {"history"});
    EXPECT_NE(text.Out.find("  Received from ALPHA \xC2\xB7 1 file, 10 bytes \xC2\xB7 notes.txt \xC2\xB7 in " +
                            inbox.string() + "\n"),
              std::string::npos)
        << text.Out;
    EXPECT_EQ(RunCli(FBravo, {"history", "--test"}).Code, 1);
}

TEST_F(CliTest, ExitCodesTellWhatWentWrong) {
    PairCli();
    const fs::path file = Write("a.txt", "a");
    const fs::path inbox = FSandbox.Root() / "inbox";
    TCliComputer unreachable(FSandbox.Root() / "unreachable", "DELTA");
    Configure(unreachable);
    // Port 9 (discard) has no listener on loopback: connections are refused.
    ASSERT_EQ(RunCli(unreachable, {"config", "--endpoint", "http://127.0.0.1:9"}).Code, 0);

    struct TCase {
        const char* What;
        std::function<void()> Prepare;
        const TCliComputer* Computer;
        std::vector<std::string> Args;
        int Code;
        std::string ErrorStart;
    };
    const TCase cases[] = {
        {"unconfigured", [] {}, &FCharlie, {"send", file.string()}, 2, "Please configure storage"},
        {"unconfigured status", [] {}, &FCharlie, {"status", "--json"}, 2, "Please configure storage"},
        {"unreachable endpoint",
         [] {},
         &unreachable,
         {"send", file.string()},
         3,
         "The endpoint cannot be reached: nothing answers at 127.0.0.1:9. Check the endpoint, and that "
         "the server runs (Failed to connect"},
        {"MD5 mismatch",
         [&] { PutAlphaBundle(R"([{"name":"x.txt","data":"x"}])", "00000000000000000000000000000000"); },
         &FBravo,
         {"receive", "--once", "--into", inbox.string()},
         4,
         "A bundle could not be received: MD5 incorrect"},
        {"unknown option", [] {}, &FBravo, {"receive", "--bogus"}, 1, "Unknown argument: --bogus"},
        {"unknown command", [] {}, &FBravo, {"fetch"}, 1, "Unknown command: fetch"},
        {"send without paths", [] {}, &FAlpha, {"send"}, 1, "send needs at least one file"},
        {"missing path", [] {}, &FAlpha, {"send", "/no/such/file"}, 1, "No such file or folder: /no/such/file"},
        {"once and watch", [] {}, &FBravo, {"receive", "--once", "--watch"}, 1, "--once and --watch cannot"},
        {"value missing", [] {}, &FBravo, {"receive", "--into"}, 1, "--into needs a value."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        c.Prepare();
        const TCliRun run = RunCli(*c.Computer, c.Args);
        EXPECT_EQ(run.Code, c.Code) << run.Out << run.Err;
        EXPECT_EQ(run.Err.rfind("kestrow-cli: " + c.ErrorStart, 0), 0u) << run.Err;
        EXPECT_FALSE(run.Err.empty());
        EXPECT_TRUE(EveryLineStartsWith(run.Err, "kestrow-cli: ")) << run.Err;
    }
    // The refused bundle stays, with the note for its sender, and nothing of it was written.
    EXPECT_EQ(BucketKeys(), (std::vector<std::string>{"ALPHA_manifest.json", "ALPHA_refusal.json", "ALPHA_upload.zip",
                                                      "devices.json"}));
    EXPECT_TRUE(FilesBelow(inbox).empty());
}

TEST_F(CliTest, SigintDuringSendCancelsItAndLeavesNothing) {
    PairCli();
    const fs::path file = Write("big.bin", RandomBytes(1 << 20, 3));
    AddServerFault(R"({"method":"PUT","keyPrefix":"ALPHA_upload","action":"hold","ms":30000})");
    TCliProcess send(FAlpha, {"send", file.string()});
    ASSERT_TRUE(send.WaitForOutput("Sending 0%")) << send.Out() << send.Err();
    send.Signal(SIGINT);
    EXPECT_EQ(send.Wait(10), 5) << send.Err();
    EXPECT_EQ(send.Err(), "kestrow-cli: Cancelled.\n");
    EXPECT_EQ(BucketKeys(), std::vector<std::string>{"devices.json"});
    EXPECT_TRUE(FilesBelow(FAlpha.TempFolder()).empty()) << FilesBelow(FAlpha.TempFolder())[0];
}

TEST_F(CliTest, SigtermDuringWatchedReceiveLeavesNoTemporaryFileAndKeepsTheBundle) {
    PairCli();
    const fs::path file = Write("big.bin", RandomBytes(1 << 20, 4));
    ASSERT_EQ(RunCli(FAlpha, {"send", file.string()}).Code, 0);
    ThrottleAlphaArchive(64 << 10);
    const fs::path inbox = FSandbox.Root() / "inbox";

    TCliProcess watch(FBravo, {"receive", "--watch", "--into", inbox.string()});
    ASSERT_TRUE(watch.WaitForOutput("Receiving 25%")) << watch.Out() << watch.Err();
    // Mid-transfer: the archive is arriving in the private temporary folder.
    const auto arriving = FilesBelow(FBravo.TempFolder());
    EXPECT_TRUE(std::any_of(arriving.begin(), arriving.end(), [](const std::string& name) {
        return name.size() > 16 && name.compare(name.size() - 16, 16, ".kestrowdownload") == 0;
    })) << arriving.size();
    const auto signalled = std::chrono::steady_clock::now();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(10), 0) << watch.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    EXPECT_NE(watch.Out().find("Stopped."), std::string::npos) << watch.Out();
    EXPECT_EQ(watch.Err(), "");

    EXPECT_TRUE(FilesBelow(FBravo.TempFolder()).empty());
    EXPECT_TRUE(FilesBelow(inbox).empty());
    EXPECT_EQ(BucketShape(), (std::vector<std::string>{"ALPHA_manifest.json", AlphaArchive, "devices.json"}));
}

TEST_F(CliTest, SecondReceiverIsRefusedNamingTheFirst) {
    PairCli();
    TCliProcess first(FBravo, {"receive", "--watch"});
    ASSERT_TRUE(first.WaitForOutput("Receiving every 30 seconds")) << first.Err();
    const std::string holder = "kestrow-cli, process " + std::to_string(first.Pid());
    // Whatever XDG_STATE_HOME another session of the user sets.
    TCliComputer otherSession = FBravo;
    otherSession.StateFolder = "another-sessions-state";
    for (const TCliComputer* session : {&FBravo, &otherSession}) {
        for (const char* mode : {"--watch", "--once"}) {
            SCOPED_TRACE(std::string(mode) + " in " + session->StateFolder);
            const TCliRun second = RunCli(*session, {"receive", mode});
            EXPECT_EQ(second.Code, 1);
            EXPECT_NE(second.Err.find(holder), std::string::npos) << second.Err;
        }
    }
    // A send needs no lock.
    EXPECT_EQ(RunCli(FBravo, {"send", Write("c.txt", "c").string()}).Code, 0);
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(10), 0);
    // The lock went with the process.
    EXPECT_EQ(RunCli(FBravo, {"receive", "--once", "--into", (FSandbox.Root() / "inbox").string()}).Code, 0);
}

// A third computer joins without taking anyone's place; a send without a
// choice among several computers is refused in words, and one to a named
// computer reaches it alone. Once chosen, the computer is the next default.
TEST_F(CliTest, AThirdComputerJoinsAndSendsToTheComputerItNames) {
    PairCli();
    Configure(FCharlie);
    const fs::path file = Write("c.txt", "c");
    const TCliRun unnamed = RunCli(FCharlie, {"send", file.string()});
    EXPECT_EQ(unnamed.Code, 1) << unnamed.Err;
    EXPECT_NE(unnamed.Err.find("--to NAME"), std::string::npos) << unnamed.Err;
    EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"ALPHA", "BRAVO", "CHARLIE"}));

    const TCliRun unknown = RunCli(FCharlie, {"send", "--to", "DELTA", file.string()});
    EXPECT_EQ(unknown.Code, 1);
    EXPECT_NE(unknown.Err.find("DELTA"), std::string::npos) << unknown.Err;

    const TCliRun named = RunCli(FCharlie, {"send", "--to", "bravo", file.string()});
    EXPECT_EQ(named.Code, 0) << named.Err;
    EXPECT_NE(named.Out.find("Sent to BRAVO: 1 file,"), std::string::npos) << named.Out;
    const fs::path alphaInbox = FSandbox.Root() / "alpha-inbox";
    const fs::path bravoInbox = FSandbox.Root() / "bravo-inbox";
    EXPECT_EQ(RunCli(FAlpha, {"receive", "--once", "--into", alphaInbox.string()}).Code, 0);
    EXPECT_EQ(RunCli(FBravo, {"receive", "--once", "--into", bravoInbox.string()}).Code, 0);
    EXPECT_TRUE(FilesBelow(alphaInbox).empty());
    EXPECT_EQ(FilesBelow(bravoInbox), std::vector<std::string>{"c.txt"});

    // BRAVO was chosen last: the next send without --to goes there too.
    EXPECT_EQ(RunCli(FCharlie, {"send", Write("d.txt", "d").string()}).Code, 0);
    EXPECT_EQ(RunCli(FBravo, {"receive", "--once", "--into", bravoInbox.string()}).Code, 0);
    EXPECT_EQ(FilesBelow(bravoInbox), (std::vector<std::string>{"c.txt", "d.txt"}));

    // Its status tells, for each computer, where its bundles to it stand.
    const TCliRun status = RunCli(FCharlie, {"status"});
    EXPECT_NE(status.Out.find("BRAVO: delivered"), std::string::npos) << status.Out;
    EXPECT_NE(status.Out.find("ALPHA: nothing waiting"), std::string::npos) << status.Out;
    EXPECT_EQ(RunCli(FCharlie, {"send", "--to", "ALPHA", Write("e.txt", "e").string()}).Code, 0);
    const TCliRun waiting = RunCli(FCharlie, {"status", "--json"});
    EXPECT_NE(waiting.Out.find("\"delivery\":\"waiting\""), std::string::npos) << waiting.Out;

    const TCliRun devices = RunCli(FCharlie, {"devices"});
    for (const char* name : {"ALPHA", "BRAVO", "CHARLIE"}) {
        EXPECT_NE(devices.Out.find(name), std::string::npos) << devices.Out;
    }
}

// On a terminal, removing a computer is offered when a third joins: one of
// them by its number, or none with Enter alone.
// With three computers, status names each sender and its files: never the
// key of an inbox, nor a folder of the computer that sent them; two bundles
// from one sender are two, each with its time.
TEST_F(CliTest, StatusNamesTheSendersAndTheirFilesWithThreeComputers) {
    PairCli();
    Configure(FCharlie);
    ASSERT_EQ(RunCli(FCharlie, {"status"}).Code, 0);
    const std::string folder = FSandbox.Root().string();
    ASSERT_EQ(RunCli(FCharlie, {"send", "--to", "BRAVO", Write("c1.txt", "c").string()}).Code, 0);
    ASSERT_EQ(RunCli(FCharlie, {"send", "--to", "BRAVO", Write("c2.txt", "c").string()}).Code, 0);
    ASSERT_EQ(RunCli(FAlpha, {"send", "--to", "BRAVO", Write("a.txt", "a").string()}).Code, 0);

    const TCliRun bravo = RunCli(FBravo, {"status"});
    ASSERT_EQ(bravo.Code, 0) << bravo.Err;
    EXPECT_EQ(bravo.Out.find("inbox/"), std::string::npos) << bravo.Out;
    EXPECT_EQ(bravo.Out.find(folder), std::string::npos) << bravo.Out;
    EXPECT_NE(bravo.Out.find("Received from ALPHA:\n- a.txt\n"), std::string::npos) << bravo.Out;
    EXPECT_NE(bravo.Out.find("- c1.txt\nReceived from CHARLIE ("), std::string::npos) << bravo.Out;
    EXPECT_NE(bravo.Out.find("- c2.txt\n"), std::string::npos) << bravo.Out;

    const TCliRun charlie = RunCli(FCharlie, {"status"});
    EXPECT_NE(charlie.Out.find("BRAVO: waiting since "), std::string::npos) << charlie.Out;
    EXPECT_NE(charlie.Out.find("Sent to BRAVO ("), std::string::npos) << charlie.Out;
    EXPECT_EQ(charlie.Out.find("Sent from"), std::string::npos) << charlie.Out;

    const TCliRun json = RunCli(FBravo, {"status", "--json"});
    EXPECT_EQ(json.Out.find("inbox/"), std::string::npos) << json.Out;
    EXPECT_EQ(json.Out.find(folder), std::string::npos) << json.Out;
    const rapidjson::Document seen = ParseJson(json.Out);
    const auto& computers = seen["computers"];
    ASSERT_EQ(computers.Size(), 2u);
    const auto& fromCharlie = computers[1]["waitingFrom"];
    ASSERT_EQ(fromCharlie.Size(), 2u);
    EXPECT_EQ(std::string(fromCharlie[0]["from"].GetString()), "CHARLIE");
    EXPECT_EQ(std::string(fromCharlie[0]["to"].GetString()), "BRAVO");
    EXPECT_EQ(std::string(fromCharlie[1]["files"][0].GetString()), "c2.txt");
}

TEST_F(CliTest, AThirdComputerOnATerminalMayRemoveOneOrNone) {
    PairCli();
    Configure(FCharlie);
    const TCliRun chosen = RunCliOnTerminal(FCharlie, {"status"}, "Device to remove", "2\n");
    EXPECT_EQ(chosen.Code, 0) << chosen.Out;
    EXPECT_NE(chosen.Out.find("1. ALPHA"), std::string::npos) << chosen.Out;
    EXPECT_NE(chosen.Out.find("2. BRAVO"), std::string::npos) << chosen.Out;
    EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"ALPHA", "CHARLIE"}));

    // Enter alone removes none: BRAVO joins again after the others.
    const TCliRun kept = RunCliOnTerminal(FBravo, {"status"}, "Device to remove", "\n");
    EXPECT_EQ(kept.Code, 0) << kept.Out;
    EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"ALPHA", "CHARLIE", "BRAVO"}));
}

TEST_F(CliTest, TerminalShowsAProgressBarWithBytesRateAndTimeLeft) {
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("big.bin", RandomBytes(1 << 20, 5)).string()}).Code, 0);
    ThrottleAlphaArchive(256 << 10);
    const TCliRun run = RunCliOnTerminal(FBravo, {"receive", "--into", (FSandbox.Root() / "inbox").string()});
    EXPECT_EQ(run.Code, 0) << run.Out;
    // Redrawn in place: a carriage return, the bar, the line's end erased.
    EXPECT_NE(run.Out.find("\r[####"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("\x1b[K"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find(" kB/s"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find(" left"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find(" / 1.0 MB"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("Received from ALPHA"), std::string::npos) << run.Out;
}

TEST(CliProgram, GivesEachCommandsHelpAndItsVersion) {
    TSandbox sandbox;
    const TCliComputer computer(sandbox.Root(), "ALPHA");
    const TCliRun general = RunCli(computer, {"--help"});
    EXPECT_EQ(general.Code, 0);
    EXPECT_EQ(RunCli(computer, {"help"}).Out, general.Out);
    for (const char* command : {"send", "receive", "status", "devices", "config", "help"}) {
        EXPECT_NE(general.Out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }

    const TCliRun receive = RunCli(computer, {"help", "receive"});
    EXPECT_EQ(receive.Code, 0) << receive.Err;
    EXPECT_EQ(receive.Err, "");
    EXPECT_EQ(receive.Out.rfind("Usage: kestrow-cli receive [OPTIONS]\n", 0), 0u) << receive.Out;
    for (const char* option : {"\n  --once ", "\n  --watch ", "\n  --into DIR ", "\n  -h, --help "}) {
        EXPECT_NE(receive.Out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(receive.Out.find("--json"), std::string::npos) << receive.Out;
    // However it is asked for, and whatever else is on the line.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"receive", "--help"}, {"receive", "-h"}, {"receive", "--into", "x", "--help", "--bogus"}}) {
        const TCliRun run = RunCli(computer, args);
        EXPECT_EQ(run.Code, 0) << run.Err;
        EXPECT_EQ(run.Out, receive.Out);
    }
    const TCliRun config = RunCli(computer, {"config", "--help"});
    for (const char* option :
         {"--endpoint HOST", "--access-key ID", "--bucket NAME", "--secret-key-stdin", "--test", "--json"}) {
        EXPECT_NE(config.Out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(RunCli(computer, {"send", "--help"}).Out.rfind("Usage: kestrow-cli send [OPTIONS] PATH...\n", 0), 0u);
    // Up to 16 computers share a bucket, and a send waits behind the one before.
    const TCliComputer french = [&] {
        TCliComputer inFrench = computer;
        inFrench.Lang = "fr_FR.UTF-8";
        return inFrench;
    }();
    for (const TCliComputer* asked : {&computer, &french}) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"--help"}, {"send", "--help"}, {"devices", "--help"}, {"status", "--help"}}) {
            const std::string help = RunCli(*asked, args).Out;
            for (const char* twoOnly :
                 {"two computers", "two at most", "is replaced", "deux ordinateurs", "deux au plus", "est remplac"}) {
                EXPECT_EQ(help.find(twoOnly), std::string::npos) << args[0] << ": " << help;
            }
        }
    }

    const TCliRun version = RunCli(computer, {"--version"});
    EXPECT_EQ(version.Code, 0);
    EXPECT_EQ(version.Out, "kestrow-cli 1.0.0.0\n");
    EXPECT_EQ(RunCli(computer, {"-V"}).Out, version.Out);

    const TCliRun unknown = RunCli(computer, {"help", "fetch"});
    EXPECT_EQ(unknown.Code, 1);
    EXPECT_EQ(unknown.Out, "");
    EXPECT_EQ(unknown.Err.rfind("kestrow-cli: Unknown command: fetch\n", 0), 0u) << unknown.Err;
    EXPECT_TRUE(EveryLineStartsWith(unknown.Err, "kestrow-cli: ")) << unknown.Err;
}

TEST(CliProgram, LinksNoQtLibrary) {
    std::string output;
    ASSERT_EQ(RunCommand("ldd " + ShellQuote(KESTROW_CLI_PROGRAM), output), 0) << output;
    EXPECT_NE(output.find("libcurl"), std::string::npos) << output;
    EXPECT_EQ(output.find("Qt"), std::string::npos) << output;
}

} // namespace

} // namespace kestrow::test
