// The target and its partial file: names, the exclusive file, what is left after every path.
#include "download_fixture.h"

namespace {

using namespace download_fixture;

TEST(DownloadTargetPath, AppendsTheFileNameOnlyToAFolder) {
    EXPECT_EQ(nimbrel::download_target_path("D:/001.rar", "tavo.rar"), "D:/001.rar");
    EXPECT_EQ(nimbrel::download_target_path("D:/in/", "tavo.rar"), "D:/in/tavo.rar");
    EXPECT_EQ(nimbrel::download_target_path("D:\\in\\", "tavo.rar"), "D:\\in\\tavo.rar");
    EXPECT_EQ(nimbrel::download_target_path("D:/in/", ""), "D:/in/");
    EXPECT_EQ(nimbrel::download_target_path("", "tavo.rar"), "");
}

TEST(FileNameAcceptable, RefusesNamesThatLeaveOrMisnameTheFolder) {
    for (const char* name : {"tavo.rar", "a.b.c", "CONSOLE.txt", "com0", "lpt10", ".hidden", "a b.rar", "%3F"}) {
        EXPECT_TRUE(nimbrel::file_name_acceptable(name)) << name;
    }
    // What a Windows folder cannot hold is refused on every platform alike.
    for (const char* name : {"", ".", "..", "...", "CON", "con.txt", "Nul", "AUX.rar", "prn", "COM1", "lpt9.log",
                             "a\\b", "c:evil", "tab\there", "get?x=1", "a*b", "a<b", "a>b", "a\"b", "a|b",
                             "a/b", "name.", "name ", "name. "}) {
        EXPECT_FALSE(nimbrel::file_name_acceptable(name)) << name;
    }
}

TEST_F(Download, SuccessReplacesAnOldFile) {
    write_file(target_, "old content that is longer than the new one");
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 3\r\n") + "new"));
    EXPECT_EQ(download(), 1);
    EXPECT_EQ(read_file(target_), "new");
}

TEST_F(Download, NothingSentLeavesNoFile) {
    struct Case {
        const char* name;
        std::string url;
        std::string trace;
        void (*arrange)();
    } cases[] = {
        {"connection refused", "http://refused.nimbrel.test/f.rar", "port 80" + kConnectFailed, nullptr},
        {"unknown host", "http://nowhere.nimbrel.test/f.rar", "port 80" + kResolveFailed, nullptr},
        {"host with a port", "http://files.nimbrel.test:80/f.rar", "port 80" + kResolveFailed, nullptr},
        {"no socket library", kUrl, "port 80" + kStartupFailed, [] { nimbrel::shim::fail_next_startups(1); }},
        {"no socket", kUrl, "port 80" + kSocketFailed, [] { nimbrel::shim::fail_next_sockets(1); }},
    };
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "x"));
    for (Case& c : cases) {
        if (c.arrange != nullptr) c.arrange();
        EXPECT_EQ(download(c.url), 0) << c.name;
        EXPECT_EQ(trace_, c.trace) << c.name;
        EXPECT_FALSE(file_exists(target_)) << c.name;
    }
    EXPECT_EQ(files.connections(), 0);
}

TEST_F(Download, UnwritableTargetIsAFileFailure) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 1\r\n") + "x"));
    EXPECT_EQ(download(kUrl, folder_ + "no-such-folder/001.rar"), -2);
    EXPECT_EQ(trace_, "port 80" + kWriteFailed);
    EXPECT_TRUE(files.wait_for_connections(1));
}

TEST_F(Download, FolderSavePathTakesTheFileNameFromTheAddress) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("") + "rar bytes"));
    EXPECT_EQ(download(kUrl, folder_), 1);
    EXPECT_EQ(read_file(folder_ + "tavo.rar"), "rar bytes");
    EXPECT_EQ(download("http://files.nimbrel.test/get.rar?x=1#top", folder_), 1);
    EXPECT_EQ(read_file(folder_ + "get.rar"), "rar bytes");
    EXPECT_EQ(files.request(1).find("GET /get.rar?x=1 HTTP/1.1\r\n"), 0u);  // no fragment sent
    EXPECT_EQ(folder_entries(), 2u);
}

TEST_F(Download, ThePartialFileNeverTakesAnExistingName) {
    // The first name tried is taken; whatever is there is left exactly as it was.
    const std::string taken = target_ + ".0123456789abcdef.part";
    const std::string victim = folder_ + "victim";
    struct Case {
        const char* name;
        void (*arrange)(const std::string& taken, const std::string& victim);
    } cases[] = {
        {"a file of the user's", [](const std::string& taken, const std::string&) { write_file(taken, "mine"); }},
        {"a symbolic link", [](const std::string& taken, const std::string& victim) {
             write_file(victim, "mine");
             ASSERT_EQ(symlink(victim.c_str(), taken.c_str()), 0);
         }},
        {"a dangling symbolic link", [](const std::string& taken, const std::string& victim) {
             ASSERT_EQ(symlink(victim.c_str(), taken.c_str()), 0);
         }},
        {"a hard link", [](const std::string& taken, const std::string& victim) {
             write_file(victim, "mine");
             ASSERT_EQ(link(victim.c_str(), taken.c_str()), 0);
         }},
        {"a FIFO", [](const std::string& taken, const std::string&) { ASSERT_EQ(mkfifo(taken.c_str(), 0600), 0); }},
    };
    kept_.insert(target_.substr(folder_.size()) + ".0123456789abcdef.part");
    // The same taken name was also the old fixed one's: target + ".part".
    write_file(target_ + ".part", "also mine");
    kept_.insert("001.rar.part");
    for (Case& c : cases) {
        std::remove(taken.c_str());
        std::remove(victim.c_str());
        c.arrange(taken, victim);
        struct stat before;
        ASSERT_EQ(lstat(taken.c_str(), &before), 0) << c.name;
        ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 3\r\n") + "new"));
        nimbrel::shim::force_next_suffix("0123456789abcdef");
        EXPECT_EQ(download(), 1) << c.name;
        EXPECT_EQ(read_file(target_), "new") << c.name;
        struct stat after;
        ASSERT_EQ(lstat(taken.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(read_file(taken), "mine") << c.name;
        }
        if (std::string(c.name) == "a dangling symbolic link") {
            EXPECT_FALSE(file_exists(victim)) << "created where the link points";
        } else if (file_exists(victim)) {
            EXPECT_EQ(read_file(victim), "mine") << c.name;
        }
        EXPECT_EQ(read_file(target_ + ".part"), "also mine") << c.name;
    }
    std::remove(taken.c_str());
    std::remove(victim.c_str());
}

TEST_F(Download, WhenEveryNameTriedIsTakenNoneOfThemIsTouched) {
    // Sixteen tries, each finding the same name taken: the download gives up
    // with a file failure, and the file under that name is the user's still.
    const std::string taken = target_ + ".0123456789abcdef.part";
    write_file(taken, "mine");
    kept_.insert(taken.substr(folder_.size()));
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 3\r\n") + "new"));
    nimbrel::shim::force_next_suffix("0123456789abcdef", 16);
    EXPECT_EQ(download(), -2);
    EXPECT_EQ(trace_, "port 80" + kWriteFailed);
    EXPECT_EQ(read_file(taken), "mine");
    EXPECT_FALSE(file_exists(target_));
    nimbrel::shim::force_next_suffix("", 0);
    std::remove(taken.c_str());
}

TEST_F(Download, TwoDownloadsToOneTargetLeaveOneWholeBody) {
    auto slow_body = [](char fill) {
        return body_in_pieces(http_header("Content-Length: 20000\r\n"),
                              std::vector<std::string>(10, std::string(2000, fill)), 30);
    };
    ScriptedPeer first(env::kFilesAddress, slow_body('a'));
    ScriptedPeer second("127.0.0.10", slow_body('b'));
    int results[2] = {};
    {
        StdoutCapture capture;
        std::thread one([&] { results[0] = nimbrel::download_to_file(kUrl.c_str(), target_.c_str(), nullptr); });
        std::thread two([&] {
            results[1] = nimbrel::download_to_file("http://files2.nimbrel.test/downes/tavo.rar", target_.c_str(), nullptr);
        });
        one.join();
        two.join();
    }
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    const std::string body = read_file(target_);
    EXPECT_TRUE(body == std::string(20000, 'a') || body == std::string(20000, 'b')) << "a mix of both bodies";
    EXPECT_EQ(folder_entries(), 1u);
}

TEST(PartialFilePath, FitsWhereverTheTargetsNameFits) {
    const std::string suffix = "0123456789abcdef";
    EXPECT_EQ(nimbrel::partial_file_path("D:/in/tavo.rar", suffix), "D:/in/tavo.rar.0123456789abcdef.part");
    EXPECT_EQ(nimbrel::partial_file_path("tavo.rar", suffix), "tavo.rar.0123456789abcdef.part");
    const std::string fits(255 - 22, 'n');  // with the 22 added bytes, 255
    EXPECT_EQ(nimbrel::partial_file_path("/in/" + fits, suffix), "/in/" + fits + ".0123456789abcdef.part");
    for (std::size_t length : {234u, 240u, 255u}) {
        const std::string name(length, 'n');
        const std::string partial = nimbrel::partial_file_path("C:\\in\\" + name, suffix);
        EXPECT_EQ(partial.size(), 6 + length) << length << ": no longer than the target's name";
        EXPECT_EQ(partial.compare(0, 6 + length - 22, "C:\\in\\" + name.substr(0, length - 22)), 0) << length;
        EXPECT_EQ(partial.substr(partial.size() - 22), ".0123456789abcdef.part") << length;
    }
    // A name of characters of more than one byte is cut at a character's end, never inside one
    // (as double-byte code pages on Windows need): no longer than the target's name, still text.
    for (std::size_t characters : {78u, 80u, 85u}) {
        std::string name;
        for (std::size_t i = 0; i < characters; ++i) name += "\xe6\x9b\xb4";  // 更, three bytes
        const std::string partial = nimbrel::partial_file_path("/in/" + name, suffix, nimbrel::PathText::utf8);
        EXPECT_LE(partial.size() - 4, std::max<std::size_t>(name.size(), 255)) << characters;
        EXPECT_EQ(partial.substr(partial.size() - 22), ".0123456789abcdef.part") << characters;
        const std::string kept = partial.substr(4, partial.size() - 4 - 22);
        EXPECT_EQ(kept.size() % 3, 0u) << characters << ": a character cut in two";
        EXPECT_EQ(kept, name.substr(0, kept.size())) << characters;
        if (name.size() + 22 > 255) {
            EXPECT_LE(partial.size() - 4, name.size()) << characters;
        }
    }
    EXPECT_TRUE(nimbrel::target_name_fits("/in/" + std::string(255, 'n')));
    EXPECT_FALSE(nimbrel::target_name_fits("/in/" + std::string(256, 'n')));
    EXPECT_FALSE(nimbrel::file_name_acceptable(std::string(256, 'n').c_str()));
    EXPECT_TRUE(nimbrel::file_name_acceptable(std::string(255, 'n').c_str()));
}

TEST_F(Download, LongNamesAreSavedOrRefusedBeforeSending) {
    ScriptedPeer files(env::kFilesAddress, peer::reply(http_header("Content-Length: 4\r\n") + "long"));
    for (std::size_t length : {234u, 255u}) {
        const std::string name(length, 'l');
        EXPECT_EQ(download("http://files.nimbrel.test/" + name, folder_), 1) << length;
        EXPECT_EQ(read_file(folder_ + name), "long") << length;
        EXPECT_EQ(download(kUrl, folder_ + std::string(length, 's')), 1) << length << ", as the save path";
        EXPECT_EQ(read_file(folder_ + std::string(length, 's')), "long") << length;
        EXPECT_EQ(folder_entries(), 2u) << length;
        std::remove((folder_ + name).c_str());
        std::remove((folder_ + std::string(length, 's')).c_str());
    }
    const int connections = files.connections();
    EXPECT_EQ(download("http://files.nimbrel.test/" + std::string(256, 'l'), folder_), 0);
    EXPECT_EQ(trace_, "port 80" + kFileNameInvalid);
    EXPECT_EQ(download(kUrl, folder_ + std::string(256, 's')), 0);
    EXPECT_EQ(trace_, "port 80" + kFileNameInvalid);
    EXPECT_EQ(files.connections(), connections) << "sent for a name no folder can hold";
    EXPECT_EQ(folder_entries(), 0u);
}

}  // namespace
