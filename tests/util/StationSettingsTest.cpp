#include "util/StationSettings.h"

#include "support/TempStation.h"

#include <filesystem>
#include "util/TextCodec.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using namespace station;
using station::test::TempStation;

namespace {

constexpr const char* kFile = "bin/FormLayout.ini";

class StationSettingsTest : public ::testing::Test {
protected:
    TempStation station;

    std::string fileText() const { return gbkToUtf8(station.readFile(kFile)); }
    void writeSection(const std::string& lines) const
    {
        station.writeFile(kFile, utf8ToGbk("[FrmMain_lanecam]\r\n" + lines));
    }
};

StationSettings filledSettings()
{
    StationSettings s;
    s.debug = true;
    s.serverIp = "http://10.0.0.5:8080/";
    s.imageUrl = "http://10.0.0.5/img/";
    s.userNo = "weigh01";
    s.password = "口令";
    s.printModel = "1";
    s.printFlag = "0";
    s.printImage = "1";
    s.inputIp = "192.168.1.64";
    s.inputIp2 = "192.168.1.65";
    s.outputIp = "192.168.1.66";
    s.outputIp2 = "192.168.1.67";
    s.raster11 = "http://127.0.0.1:9000/raster/1";
    s.raster12 = "r12";
    s.raster21 = "http://127.0.0.1:9000/raster/2";
    s.raster22 = "r22";
    s.weight11 = "http://127.0.0.1:9000/weight/1";
    s.weight22 = "http://127.0.0.1:9000/weight/2";
    s.weighNumber11 = "1";
    s.weighNumber22 = "2";
    s.inputLike = "1";
    s.inputTimer = "6";
    s.outputTimer = "12";
    s.outputLike = "0";
    s.outputOpenGate = true;
    s.inputBagPrint = false;
    s.outputNoBagPrint = true;
    s.inputPrinter = "入口打印机";
    s.outputPrinter = "出口打印机";
    s.handWorkArrive = true;
    s.pnl_showList = 300;
    s.pnl_client_left = 800;
    s.rzpnl_inputCamera = 250;
    s.rzpnl_outputCamera = 250;
    return s;
}

} // namespace

TEST_F(StationSettingsTest, WriteThenReadGivesTheSameRecord)
{
    StationSettings written = filledSettings();
    ASSERT_TRUE(loadSaveSettings(written, 1));

    StationSettings read;
    ASSERT_TRUE(loadSaveSettings(read, 0));
    EXPECT_EQ(read.debug, true);
    EXPECT_EQ(read.serverIp, written.serverIp);
    EXPECT_EQ(read.imageUrl, written.imageUrl);
    EXPECT_EQ(read.userNo, written.userNo);
    EXPECT_EQ(passwordDigest(read), passwordDigest(written));
    EXPECT_EQ(read.printModel, "1");
    EXPECT_EQ(read.printFlag, "0");
    EXPECT_EQ(read.printImage, "1");
    EXPECT_EQ(read.inputIp, written.inputIp);
    EXPECT_EQ(read.inputIp2, written.inputIp2);
    EXPECT_EQ(read.outputIp, written.outputIp);
    EXPECT_EQ(read.outputIp2, written.outputIp2);
    EXPECT_EQ(read.raster11, written.raster11);
    EXPECT_EQ(read.raster12, written.raster12);
    EXPECT_EQ(read.raster21, written.raster21);
    EXPECT_EQ(read.raster22, written.raster22);
    EXPECT_EQ(read.weight11, written.weight11);
    EXPECT_EQ(read.weight22, written.weight22);
    EXPECT_EQ(read.weighNumber11, "1");
    EXPECT_EQ(read.weighNumber22, "2");
    EXPECT_EQ(read.inputLike, "1");
    EXPECT_EQ(read.inputTimer, "6");
    EXPECT_EQ(read.outputTimer, "12");
    EXPECT_EQ(read.outputLike, "0");
    EXPECT_TRUE(read.outputOpenGate);
    EXPECT_FALSE(read.inputBagPrint);
    EXPECT_TRUE(read.outputNoBagPrint);
    EXPECT_EQ(read.inputPrinter, "入口打印机");
    EXPECT_EQ(read.outputPrinter, "出口打印机");
    EXPECT_TRUE(read.handWorkArrive);
    EXPECT_EQ(read.pnl_showList, 300);
    EXPECT_EQ(read.pnl_client_left, 800);
    EXPECT_EQ(read.rzpnl_inputCamera, 250);
    EXPECT_EQ(read.rzpnl_outputCamera, 250);
}

TEST_F(StationSettingsTest, FileHoldsUpperCaseKeysInOrderAndNoPlainPassword)
{
    StationSettings s = filledSettings();
    ASSERT_TRUE(loadSaveSettings(s, 1));
    const std::string text = fileText();
    EXPECT_EQ(text.rfind("[FRMMAIN_LANECAM]\r\nDEBUG=true\r\nSERVERIP=http://10.0.0.5:8080/\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\nPASSWORD=md5:93c598094747aade63ff53c2544216a9\r\n"), std::string::npos);
    EXPECT_EQ(text.find("口令"), std::string::npos);
    EXPECT_NE(text.find("\r\nINPUTBAGPRINT=false\r\nOUTPUTNOBAGPRINT=true\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nHANDWORKARRIVE=1\r\nPNL_SHOWLIST=300\r\nPNL_CLIENT_LEFT=800\r\nRZPNL_INPUTCAMERA=250\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("RZPNL_OUTPUTCAMERA"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat((station.path() / kFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StationSettingsTest, StableWeighKeysComeAfterTheLayoutAndAnOlderFileReadsWithTheirDefaults)
{
    // A file written before the keys existed: the option stays off with its defaults.
    writeSection("SERVERIP=http://10.0.0.5/\r\nOUTPUTTIMER=10\r\nRZPNL_INPUTCAMERA=250\r\n");
    StationSettings old;
    ASSERT_TRUE(loadSaveSettings(old, 0));
    EXPECT_FALSE(old.stableWeigh);
    EXPECT_EQ(old.stableSeconds, "2");
    EXPECT_EQ(old.stableKg, "20");

    std::filesystem::remove(station.path() / kFile);
    StationSettings s = filledSettings();
    s.stableWeigh = true;
    s.stableSeconds = "1.5";
    s.stableKg = "30";
    ASSERT_TRUE(loadSaveSettings(s, 1));
    EXPECT_NE(fileText().find("\r\nRZPNL_INPUTCAMERA=250\r\nSTABLEWEIGH=true\r\nSTABLESECONDS=1.5\r\nSTABLEKG=30\r\n"),
              std::string::npos)
        << fileText();
    StationSettings read;
    ASSERT_TRUE(loadSaveSettings(read, 0));
    EXPECT_TRUE(read.stableWeigh);
    EXPECT_EQ(read.stableSeconds, "1.5");
    EXPECT_EQ(read.stableKg, "30");
}

TEST_F(StationSettingsTest, RetentionAndJournalKeysFollowTheStableWeighKeysAndAnOlderFileKeepsTheirDefaults)
{
    writeSection("SERVERIP=http://10.0.0.5/\r\nSTABLEKG=30\r\n");
    StationSettings old;
    ASSERT_TRUE(loadSaveSettings(old, 0));
    EXPECT_EQ(old.journalDays, "90");
    EXPECT_EQ(old.journalMaxMb, "4096");
    EXPECT_EQ(old.retentionDays, "180");
    EXPECT_EQ(old.minFreeGb, "2");

    std::filesystem::remove(station.path() / kFile);
    StationSettings s = filledSettings();
    s.journalDays = "30";
    s.journalMaxMb = "500";
    s.metricsAddress = "127.0.0.1:9464";
    s.retentionDays = "365";
    ASSERT_TRUE(loadSaveSettings(s, 1));
    EXPECT_NE(fileText().find("\r\nSTABLEKG=20\r\nRETENTIONDAYS=365\r\nMINFREEGB=2\r\nJOURNALDAYS=30\r\nJOURNALMAXMB=500\r\n"
                              "METRICSADDRESS=127.0.0.1:9464\r\n"),
              std::string::npos)
        << fileText();
    StationSettings read;
    ASSERT_TRUE(loadSaveSettings(read, 0));
    EXPECT_EQ(read.journalDays, "30");
    EXPECT_EQ(read.retentionDays, "365");
    EXPECT_EQ(read.journalMaxMb, "500");
    EXPECT_EQ(read.metricsAddress, "127.0.0.1:9464");
    EXPECT_EQ(old.metricsAddress, "");
}

TEST_F(StationSettingsTest, VideoKeysFollowTheMonitoringAddressAndAnOlderFileLeavesThePanelsAsTheyWere)
{
    writeSection("SERVERIP=http://10.0.0.5/\r\nMETRICSADDRESS=9464\r\n");
    StationSettings old;
    ASSERT_TRUE(loadSaveSettings(old, 0));
    EXPECT_EQ(old.arrivalPlateVideo, "");
    EXPECT_EQ(old.leavePanoramaVideo, "");
    EXPECT_FALSE(old.videoUdp);

    std::filesystem::remove(station.path() / kFile);
    StationSettings s = filledSettings();
    s.metricsAddress = "9464";
    s.arrivalPlateVideo = "rtsp://admin:pa55@127.0.0.1:8554/cam1";
    s.arrivalPanoramaVideo = "rtsp://127.0.0.1:8554/cam2";
    s.leavePlateVideo = "rtsp://127.0.0.1:8554/cam11";
    s.leavePanoramaVideo = "rtsp://127.0.0.1:8554/cam12";
    s.videoUdp = true;
    ASSERT_TRUE(loadSaveSettings(s, 1));
    EXPECT_NE(fileText().find("\r\nMETRICSADDRESS=9464\r\nARRIVALPLATEVIDEO=rtsp://admin:pa55@127.0.0.1:8554/cam1\r\n"
                              "ARRIVALPANORAMAVIDEO=rtsp://127.0.0.1:8554/cam2\r\n"
                              "LEAVEPLATEVIDEO=rtsp://127.0.0.1:8554/cam11\r\n"
                              "LEAVEPANORAMAVIDEO=rtsp://127.0.0.1:8554/cam12\r\nVIDEOUDP=true\r\n"),
              std::string::npos)
        << fileText();
    StationSettings read;
    ASSERT_TRUE(loadSaveSettings(read, 0));
    EXPECT_EQ(read.arrivalPlateVideo, s.arrivalPlateVideo);
    EXPECT_EQ(read.arrivalPanoramaVideo, s.arrivalPanoramaVideo);
    EXPECT_EQ(read.leavePlateVideo, s.leavePlateVideo);
    EXPECT_EQ(read.leavePanoramaVideo, s.leavePanoramaVideo);
    EXPECT_TRUE(read.videoUdp);
}

TEST_F(StationSettingsTest, AutoStartComesLastAndIsOffUnlessTheFileSaysTrue)
{
    // A file from before the key: the Monitor does not start with the session.
    writeSection("SERVERIP=http://10.0.0.5/\r\nVIDEOUDP=true\r\n");
    StationSettings old;
    ASSERT_TRUE(loadSaveSettings(old, 0));
    EXPECT_FALSE(old.autoStart);

    std::filesystem::remove(station.path() / kFile);
    StationSettings s = filledSettings();
    s.autoStart = true;
    ASSERT_TRUE(loadSaveSettings(s, 1));
    const std::string text = fileText();
    EXPECT_NE(text.find("\r\nVIDEOUDP=false\r\nAUTOSTART=true\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.size(), text.find("AUTOSTART=true\r\n") + std::string("AUTOSTART=true\r\n").size());

    for (const auto& [stored, on] : {std::pair{"TRUE", true}, {"1", false}, {"yes", false}, {"", false}}) {
        SCOPED_TRACE(stored);
        writeSection(std::string("AUTOSTART=") + stored + "\r\n");
        StationSettings read;
        read.autoStart = !on;
        ASSERT_TRUE(loadSaveSettings(read, 0));
        EXPECT_EQ(read.autoStart, on);
    }
}

TEST_F(StationSettingsTest, ReadNormalisesEachValue)
{
    struct Case {
        std::string line;
        std::function<void(const StationSettings&)> check;
    };
    const std::vector<Case> cases{
        {"serverip=   http://10.0.0.1/   ", [](auto& s) { EXPECT_EQ(s.serverIp, "http://10.0.0.1/"); }},
        {"InputBagPrint=abc", [](auto& s) { EXPECT_TRUE(s.inputBagPrint); }},
        {"inputBagPrint=FALSE", [](auto& s) { EXPECT_FALSE(s.inputBagPrint); }},
        {"outputNoBagPrint= False ", [](auto& s) { EXPECT_FALSE(s.outputNoBagPrint); }},
        {"OUTPUTOPENGATE=TRUE", [](auto& s) { EXPECT_TRUE(s.outputOpenGate); }},
        {"outputOpenGate=1", [](auto& s) { EXPECT_FALSE(s.outputOpenGate); }},
        {"debug=yes", [](auto& s) { EXPECT_FALSE(s.debug); }},
        {"Debug= True ", [](auto& s) { EXPECT_TRUE(s.debug); }},
        {"handWorkArrive=true", [](auto& s) { EXPECT_FALSE(s.handWorkArrive); }},
        {"handWorkArrive=1", [](auto& s) { EXPECT_TRUE(s.handWorkArrive); }},
        {"printModel=2", [](auto& s) { EXPECT_EQ(s.printModel, "0"); }},
        {"printImage= 1 ", [](auto& s) { EXPECT_EQ(s.printImage, "1"); }},
        {"inputLike=2", [](auto& s) { EXPECT_EQ(s.inputLike, "2"); }}, // kept as read
        {"pnl_showList=50", [](auto& s) { EXPECT_EQ(s.pnl_showList, 100); }},
        {"pnl_showList=999", [](auto& s) { EXPECT_EQ(s.pnl_showList, 400); }},
        {"pnl_showList=abc", [](auto& s) { EXPECT_EQ(s.pnl_showList, 200); }},
        {"pnl_showList= 250 ", [](auto& s) { EXPECT_EQ(s.pnl_showList, 250); }},
        {"pnl_client_left=500", [](auto& s) { EXPECT_EQ(s.pnl_client_left, 600); }},
        {"pnl_client_left=1200", [](auto& s) { EXPECT_EQ(s.pnl_client_left, 1200); }},
        {"pnl_client_left=wide", [](auto& s) { EXPECT_EQ(s.pnl_client_left, 600); }},
        {"rzpnl_inputCamera=700", [](auto& s) { EXPECT_EQ(s.rzpnl_inputCamera, 600); EXPECT_EQ(s.rzpnl_outputCamera, 600); }},
        {"rzpnl_inputCamera=50", [](auto& s) { EXPECT_EQ(s.rzpnl_inputCamera, 100); EXPECT_EQ(s.rzpnl_outputCamera, 100); }},
        {"rzpnl_inputCamera=", [](auto& s) { EXPECT_EQ(s.rzpnl_inputCamera, 200); EXPECT_EQ(s.rzpnl_outputCamera, 200); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        writeSection(c.line + "\r\n");
        StationSettings s;
        ASSERT_TRUE(loadSaveSettings(s, 0));
        c.check(s);
    }
}

TEST_F(StationSettingsTest, MissingKeysKeepTheRecord)
{
    StationSettings s;
    ASSERT_TRUE(loadSaveSettings(s, 0)); // no file at all
    EXPECT_TRUE(std::filesystem::is_directory(station.path() / "bin"));
    EXPECT_EQ(s.pnl_showList, 185);
    EXPECT_EQ(s.pnl_client_left, 677);
    EXPECT_EQ(s.rzpnl_inputCamera, 105);
    EXPECT_EQ(s.serverIp, "");

    writeSection("USERNO=op2\r\n");
    s.serverIp = "http://kept/";
    s.inputBagPrint = true;
    ASSERT_TRUE(loadSaveSettings(s, 3));
    EXPECT_EQ(s.userNo, "op2");
    EXPECT_EQ(s.serverIp, "http://kept/");
    EXPECT_TRUE(s.inputBagPrint);
    EXPECT_EQ(s.pnl_showList, 185);
}

TEST_F(StationSettingsTest, ResetMarkerDiscardsTheSectionOnce)
{
    station.writeFile(kFile,
                      "[OTHER]\r\nX=1\r\n"
                      "[FRMMAIN_LANECAM]\r\nSERVERIP=http://old/\r\nPNL_SHOWLIST=300\r\n!@#DelFlag=!@#123\r\n");
    StationSettings s;
    ASSERT_TRUE(loadSaveSettings(s, 0));
    EXPECT_EQ(s.serverIp, "");
    EXPECT_EQ(s.pnl_showList, 185);
    EXPECT_EQ(fileText(), "[OTHER]\r\nX=1\r\n");

    s.serverIp = "http://new/";
    ASSERT_TRUE(loadSaveSettings(s, 1));
    EXPECT_EQ(fileText().find("DELFLAG"), std::string::npos);
    StationSettings again;
    ASSERT_TRUE(loadSaveSettings(again, 0));
    EXPECT_EQ(again.serverIp, "http://new/");
}

TEST_F(StationSettingsTest, DeleteMarksTheSectionForReset)
{
    StationSettings s = filledSettings();
    ASSERT_TRUE(loadSaveSettings(s, 4));
    ASSERT_TRUE(loadSaveSettings(s, 5));
    EXPECT_EQ(fileText(), "[FRMMAIN_LANECAM]\r\n!@#DELFLAG=!@#123\r\n");

    StationSettings fresh;
    ASSERT_TRUE(loadSaveSettings(fresh, 0));
    EXPECT_EQ(fresh.serverIp, "");
    EXPECT_EQ(fileText(), "");
    EXPECT_FALSE(loadSaveSettings(fresh, 6));
}

TEST_F(StationSettingsTest, PlainPasswordFromOlderFileIsConvertedOnWrite)
{
    writeSection("PASSWORD= secret \r\n");
    StationSettings s;
    ASSERT_TRUE(loadSaveSettings(s, 0));
    EXPECT_EQ(s.password, "secret");
    EXPECT_EQ(passwordDigest(s), "5ebe2294ecd0e0f08eab7690d2a6ee69");

    ASSERT_TRUE(loadSaveSettings(s, 1));
    EXPECT_EQ(fileText().find("secret"), std::string::npos);
    StationSettings again;
    ASSERT_TRUE(loadSaveSettings(again, 0));
    EXPECT_EQ(again.password, "md5:5ebe2294ecd0e0f08eab7690d2a6ee69");
    EXPECT_EQ(passwordDigest(again), "5ebe2294ecd0e0f08eab7690d2a6ee69");

    // Written once more unchanged: still the same digest, not a digest of the digest.
    ASSERT_TRUE(loadSaveSettings(again, 1));
    StationSettings third;
    ASSERT_TRUE(loadSaveSettings(third, 0));
    EXPECT_EQ(passwordDigest(third), "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

TEST_F(StationSettingsTest, EmptyPasswordStaysEmpty)
{
    StationSettings s;
    ASSERT_TRUE(loadSaveSettings(s, 1));
    EXPECT_NE(fileText().find("\r\nPASSWORD=\r\n"), std::string::npos);
}

TEST_F(StationSettingsTest, ArrivalInstanceHasNoHandWorkArriveKey)
{
    writeSection("HANDWORKARRIVE=1\r\n");
    StationSettings s;
    ASSERT_TRUE(loadSaveSettings(s, 0, false));
    EXPECT_FALSE(s.handWorkArrive);
    station.writeFile(kFile, "");
    ASSERT_TRUE(loadSaveSettings(s, 1, false));
    EXPECT_EQ(fileText().find("HANDWORKARRIVE"), std::string::npos);
}

TEST_F(StationSettingsTest, FailedWriteIsReported)
{
    std::filesystem::create_directories(station.path() / kFile);
    StationSettings s = filledSettings();
    EXPECT_FALSE(loadSaveSettings(s, 1));
}

TEST_F(StationSettingsTest, SettingsValueReadsWritesAndDeletesOneKey)
{
    std::string value = "http://a/";
    EXPECT_TRUE(settingsValue("FrmMain_lanecam", "serverIp", value, 1)); // makes the bin folder
    EXPECT_EQ(fileText(), "[FRMMAIN_LANECAM]\r\nSERVERIP=http://a/\r\n");

    std::string read = "untouched";
    EXPECT_FALSE(settingsValue("FRMMAIN_LANECAM", "userNo", read, 0));
    EXPECT_EQ(read, "untouched");
    EXPECT_TRUE(settingsValue("frmmain_lanecam", "SERVERIP", read, 0));
    EXPECT_EQ(read, "http://a/");

    EXPECT_FALSE(settingsValue("FRMMAIN_LANECAM", "userNo", read, 2));
    EXPECT_TRUE(settingsValue("FRMMAIN_LANECAM", "serverIp", read, 2));
    EXPECT_EQ(fileText(), "[FRMMAIN_LANECAM]\r\n!@#DELFLAG=!@#123\r\n");
    EXPECT_FALSE(settingsValue("FRMMAIN_LANECAM", "serverIp", read, 0));
    EXPECT_EQ(fileText(), "");
}

TEST_F(StationSettingsTest, ScaleChecksFollowAutoStartOnlyWhileSetAndAnOlderFileLeavesThemOff)
{
    writeSection("SERVERIP=http://10.0.0.5/\r\nAUTOSTART=true\r\n");
    StationSettings old;
    ASSERT_TRUE(loadSaveSettings(old, 0));
    EXPECT_EQ(old.zeroKg, "");
    EXPECT_EQ(old.tareCheckPercent, "");
    EXPECT_EQ(old.jumpKg, "");

    std::filesystem::remove(station.path() / kFile);
    StationSettings s = filledSettings();
    s.zeroKg = "100";
    s.tareCheckPercent = "3";
    s.jumpKg = "200";
    ASSERT_TRUE(loadSaveSettings(s, 1));
    EXPECT_NE(fileText().find("\r\nAUTOSTART=false\r\nZEROKG=100\r\nTARECHECKPERCENT=3\r\nJUMPKG=200\r\n"),
              std::string::npos)
        << fileText();
    StationSettings read;
    ASSERT_TRUE(loadSaveSettings(read, 0));
    EXPECT_EQ(read.zeroKg, "100");
    EXPECT_EQ(read.tareCheckPercent, "3");
    EXPECT_EQ(read.jumpKg, "200");

    // Turned off again: the keys leave the file, which reads as before they existed.
    read.zeroKg.clear();
    read.jumpKg.clear();
    ASSERT_TRUE(loadSaveSettings(read, 1));
    EXPECT_EQ(fileText().find("ZEROKG"), std::string::npos);
    EXPECT_EQ(fileText().find("JUMPKG"), std::string::npos);
    EXPECT_NE(fileText().find("TARECHECKPERCENT=3"), std::string::npos);
}

TEST_F(StationSettingsTest, MqttKeysComeLastAndAnOlderFileLeavesTheCentralRoomOff)
{
    writeSection("SERVERIP=http://10.0.0.5/\r\nJUMPKG=200\r\n");
    StationSettings old;
    ASSERT_TRUE(loadSaveSettings(old, 0));
    EXPECT_EQ(old.mqttAddress, "");
    EXPECT_FALSE(old.mqttCommands);

    std::filesystem::remove(station.path() / kFile);
    StationSettings s = filledSettings();
    s.jumpKg = "200";
    s.mqttAddress = "mqtts://broker.plant:8883";
    s.mqttUser = "plant1.wb1";
    s.mqttPassword = "p@ss:w/rd";
    s.mqttCa = "/etc/lanecam/ca.crt";
    s.siteName = "plant1";
    s.stationName = "wb1";
    s.mqttCommands = true;
    ASSERT_TRUE(loadSaveSettings(s, 1));
    EXPECT_NE(fileText().find("\r\nJUMPKG=200\r\nMQTTADDRESS=mqtts://broker.plant:8883\r\nMQTTUSER=plant1.wb1\r\n"
                              "MQTTPASSWORD=p@ss:w/rd\r\nMQTTCA=/etc/lanecam/ca.crt\r\nSITENAME=plant1\r\n"
                              "STATIONNAME=wb1\r\nMQTTCOMMANDS=true\r\n"),
              std::string::npos)
        << fileText();
    StationSettings read;
    ASSERT_TRUE(loadSaveSettings(read, 0));
    EXPECT_EQ(read.mqttAddress, s.mqttAddress);
    EXPECT_EQ(read.mqttPassword, s.mqttPassword);
    EXPECT_EQ(read.stationName, "wb1");
    EXPECT_TRUE(read.mqttCommands);

    // Turned off again: the keys leave the file, which reads as before they existed.
    read.mqttAddress.clear();
    read.mqttCommands = false;
    ASSERT_TRUE(loadSaveSettings(read, 1));
    EXPECT_EQ(fileText().find("MQTTADDRESS"), std::string::npos);
    EXPECT_EQ(fileText().find("MQTTCOMMANDS"), std::string::npos);
}
