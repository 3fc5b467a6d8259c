// A complete minimal host: polls V0..V3 and M0..M7 of station 1 on a serial
// line, writes V10 = 1234, and prints what it read. Build it against the
// installed driver (see CMakeLists.txt beside it) and run it with the device:
//     minimal_host /dev/ttyUSB0
#include <Korlund_LN_Series.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// 19200 baud, 8 data bits, even parity, 1 stop bit, raw.
int OpenLine(const char *path)
{
    const int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    tio.c_cflag |= CLOCAL | CREAD | PARENB;
    tio.c_cflag &= ~(PARODD | CSTOPB);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

void SleepMs(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Reads until `expected` bytes came, or the line stayed silent for `silenceMs`
// after the first byte, or `timeoutMs` passed without any.
QByteArray ReadReply(int fd, int expected, int timeoutMs, int silenceMs)
{
    QByteArray reply;
    while (reply.size() < expected) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, reply.isEmpty() ? timeoutMs : silenceMs) <= 0)
            break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<int>(n));
    }
    return reply;
}

std::atomic<int> writesDone{0};

// Runs on the communication thread, inside DataCom, with no driver lock held.
void OnFinished(int, int, int, int status)
{
    if (status == 1)
        ++writesDone;
}

// One exchange: ask for a frame, send it, hand back the reply. Returns DataCom's
// result, or -1 when there was nothing to send.
int Exchange(int fd)
{
    Protocol *p = ComCommunication();
    if (!p)
        return -1;
    tcflush(fd, TCIFLUSH);  // a late reply to an earlier request must not be taken for this one
    SleepMs(2);             // the silent interval before a request
    if (write(fd, p->frame.constData(), p->frameLength) != p->frameLength)
        return DataCom(nullptr);
    QByteArray reply;
    if (p->replyLength > 0)
        reply = ReadReply(fd, p->replyLength, 500, 5);
    else
        SleepMs(100);       // after a broadcast: let the controllers act on it
    return DataCom(&reply); // p is no longer valid after this
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: minimal_host DEVICE\n");
        return 2;
    }
    const int fd = OpenLine(argv[1]);
    if (fd < 0) {
        perror(argv[1]);
        return 2;
    }

    static ComInfo info;  // the driver keeps a pointer to it
    info.maxBlockLength = 32;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.writeMode = 2;
    SetComInfo(&info);
    RegistCallBackFuncIntf(OnFinished, 0);

    QList<Keyboard> variables;
    Keyboard v = Keyboard();
    v.areaName = "V";
    v.address = 0;
    v.length = 4;
    variables.append(v);
    Keyboard m = Keyboard();
    m.areaName = "M";
    m.address = 0;
    m.length = 8;
    variables.append(m);
    ReCreatReadVarList(variables);

    QString v10("V");
    QByteArray value;
    value.append(char(1234 & 0xFF));
    value.append(char(1234 >> 8));
    SetRegisterData(&v10, 10, 1, &value, 1);

    // Run until the write is done and one full scan completed without failure.
    int failures = 0;
    for (int i = 0; i < 100 && !(writesDone > 0 && info.scanComplete == 1); ++i) {
        const int r = Exchange(fd);
        if (r != 1 && r != -1 && r != 0)
            ++failures;
    }

    QString vArea("V"), mArea("M");
    QByteArray words, bits, back;
    GetRegisterData(&vArea, 0, 1, &words, 4);
    GetRegisterData(&mArea, 0, 1, &bits, 8);
    GetRegisterData(&vArea, 10, 1, &back, 1);
    for (int i = 0; i < 4; ++i)
        printf("V%d = %u\n", i, quint8(words[2 * i]) | quint8(words[2 * i + 1]) << 8);
    for (int i = 0; i < 8; ++i)
        printf("M%d = %d\n", i, int(bits[i]));
    printf("V10 = %u (written)\n", quint8(back[0]) | quint8(back[1]) << 8);
    close(fd);
    return (writesDone > 0 && info.scanComplete == 1 && failures == 0) ? 0 : 1;
}
