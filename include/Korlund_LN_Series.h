/*
 * Host interface of the Korlund LN series driver (libKorlund_LN_Series.so.1).
 *
 * An HMI host builds against this header alone: the records it shares with
 * the driver, the completion-callback type, the return-code rule and the
 * entry points. Every record below is a binary interface. On the 32-bit
 * target each field is 4 bytes wide and the fields follow one another with
 * no gaps; the static assertions at the end make the compiler prove it.
 */
#ifndef KORLUND_LN_SERIES_H
#define KORLUND_LN_SERIES_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <stddef.h>

/* One variable, block or write: the element of every request list. */
struct RW_VAR
{
    int requestType;  /* identity of the host request, first word */
    int requestId;    /* identity of the host request, second word */
    int rwMode;       /* 0 read, 1 write */
    int hostRef1;     /* opaque host word, carried along */
    int hostRef2;     /* opaque host word, carried along */
    int spare1;
    QString areaName; /* "X", "Y", "M", "S", "SM", "T", "C", "AI", "AQ", "V", "TCV", "CCV", "SV" */
    QString auxText;  /* host text, carried along */
    int spare2;
    int address;      /* bit number (bit area) or register number (word area) */
    int station;      /* Modbus station; 0 is broadcast (no reply awaited) */
    int length;       /* registers; bytes in a bit read; 1 in a bit write */
    int spare3;
    int spare4;
    QByteArray data;  /* write values: one byte per bit, or two per register, low byte first */
};

/* One prepared request frame, the element of the send queue. */
struct Protocol
{
    QByteArray frame;   /* the complete Modbus RTU request, CRC included */
    int frameLength;    /* bytes in frame */
    int replyLength;    /* bytes of the awaited reply; 0 none (broadcast); -1 any */
    int payloadOffset;  /* index of the first data byte in the reply */
    int payloadLength;  /* data bytes in the reply */
    RW_VAR var;         /* copy of the entry the frame was built from */
    int extra1;
    int extra2;
    int extra3;
};

/* One entry of the per-station value cache (multi-station mode). */
struct EXTENDVAR
{
    int station;
    QString areaName;
    int address;      /* first bit of an 8-bit group, or a register number */
    QByteArray value; /* byte 0: the bit group; bytes 0 and 1: the register, low byte first */
};

/*
 * The host's communication settings, 19 32-bit words. The host's record may
 * be longer; the driver touches nothing beyond word 19.
 */
struct ComInfo
{
    int hostWord1;       /* 1-4: the host's own */
    int hostWord2;
    int hostWord3;
    int hostWord4;
    int maxBlockLength;  /* 5: largest request: registers, or bytes of 8 coils */
    int hostWord6;       /* 6: the host's own */
    int defaultStation;  /* 7: station of every entry while multiStation is 0 */
    int retryLimit;      /* 8: failed exchanges retried before a request is given up */
    int failCount;       /* 9: driver: failed exchanges of the current request */
    int multiStation;    /* 10: 0 one controller; otherwise per-station values */
    int resetWord1;      /* 11: driver: zeroed by SetComInfo */
    int framesExpected;  /* 12: driver: good replies that complete the current request */
    int framesDone;      /* 13: driver: good replies received for it so far */
    int resetWord2;      /* 14: driver: zeroed by SetComInfo */
    int hostRef1;        /* 15: copied into every entry the driver builds */
    int hostRef2;        /* 16: copied into every entry the driver builds */
    int writeMode;       /* 17: 2 host writes go to the controller; otherwise to the mirror only */
    int scanComplete;    /* 18: driver: 1 once a full pass completed without failure */
    int callbackContext; /* 19: first argument of the completion callback */
};

/* The host's record of one variable, read by ReCreatReadVarList. */
struct Keyboard
{
    QString keyText1;
    unsigned char keyFlag1;
    unsigned char keyFlag2;
    unsigned char station;  /* read in multi-station mode only */
    unsigned char keyFlag4;
    QString keyText2;
    QString auxText;        /* copied into the blocks */
    QString areaName;
    int length;             /* bits (bit area) or registers (word area) */
    int keySpare;
    int address;            /* bit number or register number */
};

/*
 * Entries the write list and the one-shot list hold, each. A request that
 * does not fit whole is refused; SetRegisterData makes one write record per
 * bit, so a bit write of more bits than this never fits.
 */
enum { LN_LIST_CAPACITY = 1024 };

/* The status of the completion callback, its fourth argument. */
enum LN_FinishStatus {
    LN_STATUS_COMPLETED = 1, /* every piece of the host request completed */
    LN_STATUS_GIVEN_UP = 2   /* a piece was given up, or could not be sent at all */
};

/*
 * Completion callback: (callbackContext, requestType, requestId, status), the
 * status an LN_FinishStatus. It runs on the communication thread, before
 * the DataCom (or ComCommunication) that finished the request returns, with no
 * driver lock held: it may call every entry point but ComCommunication and
 * DataCom.
 *
 * Writes queued by SetRegisterData carry requestType 0 and a requestId that
 * counts SetRegisterData calls from 0 (wrapping back to 0, never negative);
 * every record of one call shares that pair, so the callback reports the
 * call as a whole once its last record is done. Cyclic reads carry (0, -1)
 * and never call back.
 */
typedef void (*LN_FinishCallback)(int context, int requestType, int requestId, int status);

/*
 * DataCom's results. Any other result is the code, by the rule below, of a
 * request given up after its retries; it is never 0 or 1.
 */
enum LN_DataComResult {
    LN_DATACOM_RETRY = 0, /* bad or missing reply, retries remain: the same frame goes out next */
    LN_DATACOM_GOOD = 1   /* good reply: a read's data are in the mirror, the request is done */
};

/* Outcome numbers of one exchange, the second argument of GetDriverReturnValue. */
enum LN_Outcome
{
    LN_OUTCOME_GOOD = 0,
    LN_OUTCOME_CHECK_FAILED = 1, /* CRC mismatch, another station or function, or rwMode neither read nor write */
    LN_OUTCOME_NO_REPLY = 2,
    LN_OUTCOME_WRONG_LENGTH = 3  /* exception replies land here too */
};

/*
 * The return-code rule. 1 good (LN_DATACOM_GOOD); 11 + t check failed; 41 + t no reply;
 * 71 + t wrong reply length; t is requestType when it lies in 1 to 11, else 0.
 * Outcome 4 gives 100, outcomes 5 to 7 give 111, 141, 171 (+ t); any other
 * outcome, negative ones included, gives 200.
 */
static inline int GetDriverReturnValue(int requestType, int outcome)
{
    static const int familyBase[] = { 1, 11, 41, 71, 100, 111, 141, 171 };
    const unsigned int n = static_cast<unsigned int>(outcome);
    if (n >= sizeof familyBase / sizeof familyBase[0])
        return 200;
    if (n == 0 || n == 4)
        return familyBase[n];
    const int member = (requestType >= 1 && requestType <= 11) ? requestType : 0;
    return familyBase[n] + member;
}

#if defined(__GNUC__)
#define LN_EXPORT __attribute__((visibility("default")))
#else
#define LN_EXPORT
#endif

/*
 * Entry points. Set-up order: SetComInfo, RegistCallBackFuncIntf, optionally
 * FlashLocalRegister, then the variables, then the cycle: ComCommunication,
 * send the frame, DataCom with the reply (empty when none came), and again.
 */
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
LN_EXPORT void SetComInfo(ComInfo *info);
LN_EXPORT void RegistCallBackFuncIntf(LN_FinishCallback callback, int word);
LN_EXPORT void FlashLocalRegister(int word1, int word2, int word3);
LN_EXPORT int AddListReadVar(RW_VAR *var);
LN_EXPORT int AddListWriteVar(RW_VAR *var);
LN_EXPORT int ReCreatReadVarList(QList<Keyboard> &variables);
LN_EXPORT int AddListOnceReadVar(RW_VAR *var);
LN_EXPORT Protocol *ComCommunication();
LN_EXPORT int DataCom(QByteArray *reply);
LN_EXPORT int GetRegisterData(QString *area, int address, int station, QByteArray *values, int count);
LN_EXPORT int SetRegisterData(QString *area, int address, int station, QByteArray *values, int count);
LN_EXPORT int AddrStringToInt(QString area, QString text);
LN_EXPORT QString CheckAddrCorrect(QString area, QString text, int *value, int extent, int language, int kind);
LN_EXPORT QString AddrMutilCopy(QString area, int source, int copies, int step, QStringList &texts,
                                QVector<int> &numbers, int language);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

/* Pointer types of the entry points, for hosts that resolve them with dlsym. */
typedef void (*LN_SetComInfo)(ComInfo *);
typedef void (*LN_RegistCallBackFuncIntf)(LN_FinishCallback, int);
typedef void (*LN_FlashLocalRegister)(int, int, int);
typedef int (*LN_AddListReadVar)(RW_VAR *);
typedef int (*LN_AddListWriteVar)(RW_VAR *);
typedef int (*LN_ReCreatReadVarList)(QList<Keyboard> &);
typedef int (*LN_AddListOnceReadVar)(RW_VAR *);
typedef Protocol *(*LN_ComCommunication)();
typedef int (*LN_DataCom)(QByteArray *);
typedef int (*LN_GetRegisterData)(QString *, int, int, QByteArray *, int);
typedef int (*LN_SetRegisterData)(QString *, int, int, QByteArray *, int);
typedef int (*LN_AddrStringToInt)(QString, QString);
typedef QString (*LN_CheckAddrCorrect)(QString, QString, int *, int, int, int);
typedef QString (*LN_AddrMutilCopy)(QString, int, int, int, QStringList &, QVector<int> &, int);

/* The layouts, proved by the compiler. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define LN_FIELD_FOLLOWS(T, a, b) static_assert(offsetof(T, a) < offsetof(T, b), #T ": " #a " before " #b)
#define LN_FIELD_AT(T, f, word) static_assert(offsetof(T, f) == 4 * (word), #T ": " #f " at word " #word)

LN_FIELD_FOLLOWS(RW_VAR, requestType, requestId);
LN_FIELD_FOLLOWS(RW_VAR, requestId, rwMode);
LN_FIELD_FOLLOWS(RW_VAR, rwMode, hostRef1);
LN_FIELD_FOLLOWS(RW_VAR, hostRef1, hostRef2);
LN_FIELD_FOLLOWS(RW_VAR, hostRef2, spare1);
LN_FIELD_FOLLOWS(RW_VAR, spare1, areaName);
LN_FIELD_FOLLOWS(RW_VAR, areaName, auxText);
LN_FIELD_FOLLOWS(RW_VAR, auxText, spare2);
LN_FIELD_FOLLOWS(RW_VAR, spare2, address);
LN_FIELD_FOLLOWS(RW_VAR, address, station);
LN_FIELD_FOLLOWS(RW_VAR, station, length);
LN_FIELD_FOLLOWS(RW_VAR, length, spare3);
LN_FIELD_FOLLOWS(RW_VAR, spare3, spare4);
LN_FIELD_FOLLOWS(RW_VAR, spare4, data);
LN_FIELD_FOLLOWS(Protocol, frame, frameLength);
LN_FIELD_FOLLOWS(Protocol, frameLength, replyLength);
LN_FIELD_FOLLOWS(Protocol, replyLength, payloadOffset);
LN_FIELD_FOLLOWS(Protocol, payloadOffset, payloadLength);
LN_FIELD_FOLLOWS(Protocol, payloadLength, var);
LN_FIELD_FOLLOWS(Protocol, var, extra1);
LN_FIELD_FOLLOWS(Protocol, extra1, extra2);
LN_FIELD_FOLLOWS(Protocol, extra2, extra3);
LN_FIELD_FOLLOWS(EXTENDVAR, station, areaName);
LN_FIELD_FOLLOWS(EXTENDVAR, areaName, address);
LN_FIELD_FOLLOWS(EXTENDVAR, address, value);
LN_FIELD_FOLLOWS(Keyboard, keyText1, keyFlag1);
LN_FIELD_FOLLOWS(Keyboard, keyFlag4, keyText2);
LN_FIELD_FOLLOWS(Keyboard, keyText2, auxText);
LN_FIELD_FOLLOWS(Keyboard, auxText, areaName);
LN_FIELD_FOLLOWS(Keyboard, areaName, length);
LN_FIELD_FOLLOWS(Keyboard, length, keySpare);
LN_FIELD_FOLLOWS(Keyboard, keySpare, address);

static_assert(sizeof(ComInfo) == 19 * 4, "ComInfo: 19 words");
LN_FIELD_AT(ComInfo, maxBlockLength, 4);
LN_FIELD_AT(ComInfo, defaultStation, 6);
LN_FIELD_AT(ComInfo, retryLimit, 7);
LN_FIELD_AT(ComInfo, failCount, 8);
LN_FIELD_AT(ComInfo, multiStation, 9);
LN_FIELD_AT(ComInfo, resetWord1, 10);
LN_FIELD_AT(ComInfo, framesExpected, 11);
LN_FIELD_AT(ComInfo, framesDone, 12);
LN_FIELD_AT(ComInfo, resetWord2, 13);
LN_FIELD_AT(ComInfo, hostRef1, 14);
LN_FIELD_AT(ComInfo, hostRef2, 15);
LN_FIELD_AT(ComInfo, writeMode, 16);
LN_FIELD_AT(ComInfo, scanComplete, 17);
LN_FIELD_AT(ComInfo, callbackContext, 18);

/* On the 32-bit target every field is one 4-byte word, with no gaps. */
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(QString) == 4 && sizeof(QByteArray) == 4, "Qt values are one pointer");
static_assert(sizeof(RW_VAR) == 15 * 4, "RW_VAR: 15 words");
LN_FIELD_AT(RW_VAR, areaName, 6);
LN_FIELD_AT(RW_VAR, auxText, 7);
LN_FIELD_AT(RW_VAR, address, 9);
LN_FIELD_AT(RW_VAR, station, 10);
LN_FIELD_AT(RW_VAR, length, 11);
LN_FIELD_AT(RW_VAR, data, 14);
static_assert(sizeof(Protocol) == (5 + 15 + 3) * 4, "Protocol: 23 words");
LN_FIELD_AT(Protocol, var, 5);
LN_FIELD_AT(Protocol, extra1, 20);
LN_FIELD_AT(Protocol, extra3, 22);
static_assert(sizeof(EXTENDVAR) == 4 * 4, "EXTENDVAR: 4 words");
LN_FIELD_AT(EXTENDVAR, value, 3);
static_assert(sizeof(Keyboard) == 8 * 4, "Keyboard: 8 words");
LN_FIELD_AT(Keyboard, keyFlag1, 1);
LN_FIELD_AT(Keyboard, keyText2, 2);
LN_FIELD_AT(Keyboard, areaName, 4);
LN_FIELD_AT(Keyboard, address, 7);
#endif

#undef LN_FIELD_FOLLOWS
#undef LN_FIELD_AT
#endif

#endif /* KORLUND_LN_SERIES_H */
