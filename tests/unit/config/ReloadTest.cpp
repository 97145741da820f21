// The reload sequence: a tree in order, the directory and tool failures with
// their help links, the error reset, and the pending reload.
#include "ReloadTestSupport.h"
#include "daemon/Reload.h"

#include "protocol/Connections.h"

using reloadtest::slurp;
using reloadtest::spill;

TEST_F(ReloadScratch, SimulationModeFindsEveryVirtualWriter) {
    // The test needs the programs of the virtual drives, which may not be part of a build, so it
    // skips rather than fails without them.
    if (!simulatedDrivesBuilt()) GTEST_SKIP() << "the virtual drives are not built";
    // The order of creation matters: the CD drive is expected as writers[0] and the DVD drive as
    // writers[1].
    simdrive("create --kind cd");
    simdrive("create --kind dvd");
    Config* c = load(simulationSettings());
    c->reload();
    EXPECT_EQ(c->errorLevel, 0) << c->errorText.c_str() << " / " << c->errorHelp.c_str();
    EXPECT_STREQ(c->errorText.c_str(), "");
    ASSERT_EQ(c->writerCount, 2);

    const WriterRecord& cd = c->writers[0];
    EXPECT_STREQ(cd.name.c_str(), "BURNERD SIM CD-RW 48X 1.00");
    EXPECT_STREQ(cd.itemBase.c_str(), "device.BURNERDSIMCD-RW48X-1");
    EXPECT_STREQ(cd.device.c_str(), "0,0,0");
    // The expected device file comes from the same function the configuration offers, so the test
    // does not fix how device nodes are named. The returned String belongs to the caller.
    std::unique_ptr<String> file0(Config::scsiDeviceFile(String("0,0,0"), 0));
    EXPECT_STREQ(cd.deviceFile.c_str(), file0->c_str());
    // Image files count from 0 like the array index, while writer numbers count from 1: writers[0]
    // has cdimage0.iso and number 1, writers[1] has cdimage1.iso and number 2.
    EXPECT_EQ(cd.imageFile.str(), root + "/spool/cdimage0.iso");
    EXPECT_EQ(cd.number, 1);
    EXPECT_STREQ(cd.media.c_str(), "CD-R, CD-RW");
    // All ten slots are compared, so the unused ones after the third must be 0 and not left over
    // from something else.
    const int cdSpeeds[10] = {32, 8, 4, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(cd.speeds[k], cdSpeeds[k]) << k;

    const WriterRecord& dvd = c->writers[1];
    EXPECT_STREQ(dvd.name.c_str(), "BURNERD SIM DVD+-RW 16X 1.00");
    EXPECT_STREQ(dvd.itemBase.c_str(), "device.BURNERDSIMDVD+-RW16X-1");
    EXPECT_EQ(dvd.number, 2);
    // DVD+R DL from the drive's profile list.
    EXPECT_STREQ(dvd.media.c_str(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R DL");
    const int dvdSpeeds[10] = {32, 8, 4, 4, 2, 2, 2, 2, 2, 2};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(dvd.speeds[k], dvdSpeeds[k]) << k;
    EXPECT_EQ(dvd.imageFile.str(), root + "/spool/cdimage1.iso");

    EXPECT_TRUE(c->detection);
    EXPECT_EQ(c->maxSpeed, 8);
    EXPECT_EQ(c->maxDeviceNo, 2);
    std::unique_ptr<String> media(c->getSupportedMedia());
    // This combined list leaves out the CD media and writes "DVD+R_DL" with an underscore, where
    // the writer's own list has a blank.
    EXPECT_STREQ(media->c_str(), "DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL");
    EXPECT_STREQ(c->cdrecordVersion.c_str(), "cdrecord-dummy 2.01");
    EXPECT_STREQ(c->mkisofsVersion.c_str(), "mkisofs 2.01");
    EXPECT_STREQ(c->soxVersion.c_str(), "12.17.9");
    EXPECT_FALSE(c->dvdToolsVersion.isEmpty());
    // The drives' numbers are new, so the next save writes them.
    EXPECT_EQ(intItem("device.BURNERDSIMCD-RW48X-1.no", 0), 99);
    EXPECT_EQ(intItem("device.BURNERDSIMDVD+-RW16X-1.no", 1), 2);
    c->save();
    std::string saved = slurp(root + "/etc/config");
    EXPECT_NE(saved.find("device.BURNERDSIMCD-RW48X-1.no"), std::string::npos) << saved;
    EXPECT_NE(saved.find("device.BURNERDSIMDVD+-RW16X-1.no"), std::string::npos) << saved;

    // Read again, the numbers stay with their drives.
    c->reload();
    EXPECT_EQ(c->errorLevel, 0) << c->errorText.c_str();
    EXPECT_EQ(c->writers[0].number, 1);
    EXPECT_EQ(c->writers[1].number, 2);
    EXPECT_EQ(c->maxDeviceNo, 2);
}

TEST_F(ReloadScratch, MissingDirectoryStopsTheChecksWithItsHelp) {
    struct Case {
        const char* dir;
        const char* item;
        const char* help;
    };
    // Each row removes one directory. The help anchor usually equals the item's name, but spoolDir
    // leads to "#store".
    const Case cases[] = {{"log", "logDir", "/config/directories.html#logDir"},
                          {"projects", "projectsDir", "/config/directories.html#projectsDir"},
                          {"spool", "spoolDir", "/config/directories.html#store"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.item);
        std::string path = root + "/" + k.dir;
        // rmdir works because the scratch directories start out empty. The directory is made again
        // at the end of the round, so the next round fails only on its own one.
        ASSERT_EQ(rmdir(path.c_str()), 0);
        // A trailing "/" is not part of the path shown.
        Config* c = load(simulationSettings(std::string(k.item) + "=" + path + "/\n"));
        c->reload();
        EXPECT_EQ(c->errorText.str(), std::string(k.item) + " " + path + " does not exist");
        EXPECT_STREQ(c->errorHelp.c_str(), k.help);
        EXPECT_EQ(c->errorLevel, 100);
        // Nothing after the failing step ran: no tool was asked.
        EXPECT_STREQ(c->cdrecordVersion.c_str(), "cdrecord");
        EXPECT_EQ(c->getItem("device.BURNERDSIMCD-RW48X-1.no"), nullptr);
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
}

TEST_F(ReloadScratch, MissingToolIsNamedWithItsHelpLink) {
    struct Case {
        const char* setting;
        const char* message;
        const char* help;
    };
    const std::string b = root + "/bin/";
    // The message names the tool and not the setting, so "cdrecordSimulationPath" is reported as
    // "cdrecord". The first path ends in "/" to show that the slash is left out of the message.
    const Case cases[] = {
        {"cdrecordSimulationPath=/nowhere/cdrecord/", "The tool cdrecord (/nowhere/cdrecord) does not exist",
         "/config/tools.html#cdrecord"},
        {"rootGatePath=/nowhere/BrnrootGate", "The tool rootGate (/nowhere/BrnrootGate) does not exist",
         "/config/tools.html#rootGate"},
        {"verifySimulationPath=/nowhere/Didazedez", "The tool verify (/nowhere/Didazedez) does not exist",
         "/config/tools.html#verify"},
        // The sound tool has an error page of its own.
        {"soxPath=/nowhere/sox", "The tool sox (/nowhere/sox) does not exist", "/config/error/sox.html"},
        {"mkisofsSimulationPath=/nowhere/mkisofs", "The tool mkisofs (/nowhere/mkisofs) does not exist",
         "/config/tools.html#mkisofs"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.setting);
        // simulationSettings keeps one value per name, so the extra line replaces the working path
        // and leaves the other tools in place.
        Config* c = load(simulationSettings(std::string(k.setting) + "\n"));
        c->reload();
        EXPECT_STREQ(c->errorText.c_str(), k.message);
        EXPECT_STREQ(c->errorHelp.c_str(), k.help);
        EXPECT_EQ(c->errorLevel, 100);
    }
    // Switched-off features need no tools.
    Config* c =
        load(simulationSettings("soxPath=/nowhere/sox\naudioCDSupport=off\nverify=0\n"
                                "verifySimulationPath=/nowhere/v\n"));
    c->reload();
    // No virtual drive is created here, so the test only rules out a missing-tool message and does
    // not demand level 0.
    EXPECT_EQ(c->errorText.str().find("does not exist"), std::string::npos) << c->errorText.c_str();
}

TEST_F(ReloadScratch, ErrorIsResetButAWarningStays) {
    Config* c = load(simulationSettings("cdrecordSimulationPath=/nowhere/cdrecord\n"));
    // The level is 95 and the text contains "pending", which is the kind of error a reload clears
    // before it starts its checks.
    c->setError(95, String::tmp->append("Reload config pending"), "Close all connections to Burnerd!");
    c->reload();
    EXPECT_STREQ(c->errorText.c_str(), "The tool cdrecord (/nowhere/cdrecord) does not exist");

    // A warning without "pending" is not reset, but a check failure of
    // level 100 takes its place.
    c = load(simulationSettings("cdrecordSimulationPath=/nowhere/cdrecord\n"));
    c->setError(50, String::tmp->append("some warning"), "");
    c->reload();
    EXPECT_EQ(c->errorLevel, 100);
    EXPECT_STREQ(c->errorText.c_str(), "The tool cdrecord (/nowhere/cdrecord) does not exist");

    // When the checks pass, the warning stays.
    if (!simulatedDrivesBuilt()) GTEST_SKIP() << "the virtual drives are not built";
    simdrive("create --kind cd");
    // Only a CD drive exists, so DVD support is switched off to let the checks pass and leave
    // nothing that could replace the warning.
    c = load(simulationSettings("DVDSupport=off\n"));
    c->setError(50, String::tmp->append("some warning"), "");
    c->reload();
    // Both level and text must survive, since a reload without errors must not hide a warning that
    // was set before it.
    EXPECT_EQ(c->errorLevel, 50);
    EXPECT_STREQ(c->errorText.c_str(), "some warning");
}

TEST_F(ReloadScratch, Ogg123ReleaseCandidateIsRefused) {
    if (!simulatedDrivesBuilt()) GTEST_SKIP() << "the virtual drives are not built";
    simdrive("create --kind cd");
    // The script replaces what the real player would print, so the check sees a release candidate
    // whatever is installed.
    tool("ogg123", "echo 'ogg123 from vorbis-tools 1.0rc3'");
    Config* c = load(simulationSettings("DVDSupport=off\noggDecoding=on\nogg123Path=" + root + "/bin/ogg123\n"));
    c->reload();
    EXPECT_STREQ(c->errorText.c_str(), "ogg123 from vorbis-tools 1.0rc3 does not work with Discweaver. Get 1.0!");
    EXPECT_STREQ(c->errorHelp.c_str(), "/config/error/ogg123.html");

    tool("ogg123", "echo 'ogg123 from vorbis-tools 1.4.2'");
    // The same Config is reloaded and only the script has changed. The tool must therefore be
    // asked again, and the refusal of the first round must be cleared by the reload itself.
    c->reload();
    // Only the program's name is cut from the line; "from vorbis-tools" stays in the version.
    EXPECT_STREQ(c->ogg123Version.c_str(), "from vorbis-tools 1.4.2");
    EXPECT_EQ(c->errorLevel, 0) << c->errorText.c_str();
}

TEST_F(ReloadScratch, ReloadWaitsForTheLastClient) {
    // The daemon's reload sequence, as the start-up installs it.
    installReloadRequests();
    Config* c = load(simulationSettings("DVDSupport=off\nmaxOpenSessions=3\n"));
    c->reload();
    EXPECT_EQ(c->getActiveInt("maxOpenSessions"), 3);
    // The file is rewritten directly because load() would build a new Config, and then there would
    // be no running one left to reload.
    spill(root + "/etc/config", "# test\n" + simulationSettings("DVDSupport=off\nmaxOpenSessions=5\n"));

    // One client is now counted, so the request below may only mark the reload as pending; the
    // active value stays at 3 although the file already says 5.
    Connections::admit();
    c->requestReload();
    EXPECT_TRUE(c->reloadPending);
    EXPECT_EQ(c->getActiveInt("maxOpenSessions"), 3);

    // leave returns the number of clients still connected. At 0 the next request may reload at
    // once and clear the pending mark.
    EXPECT_EQ(Connections::leave(), 0);
    c->requestReload();
    EXPECT_FALSE(c->reloadPending);
    EXPECT_EQ(c->getActiveInt("maxOpenSessions"), 5);
}

TEST_F(ReloadScratch, EditorValuesFollowTheFileAfterAReload) {
    Config* c = load(simulationSettings("DVDSupport=off\n"));
    ConfigItem* it = c->getItem("maxOpenSessions");
    String typed("7");
    // Only the editor value changes. It is never copied to the file value or saved, so the reload
    // has to discard it.
    it->setEditorValueFromText(&typed);
    it->editorNote.set("note");
    c->reload();
    // The settings do not mention maxOpenSessions, so 3 is the value that applies without a line
    // in the file, and the typed 7 is gone.
    EXPECT_EQ(intItem("maxOpenSessions", 1), 3);
    EXPECT_STREQ(it->editorNote.c_str(), "");
}
