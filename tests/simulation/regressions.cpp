#include "regressions.h"

namespace sim {

// Shrunk schedules that broke the promise before the engine was mended;
// the comment above each group says what they broke. One schedule a line,
// as it is pasted from a failing run.
// clang-format off
const std::vector<const char *> kRegressions = {
    // A write piece the controller dropped showed its value as valid.
    "seed=3738 wire=1 echo=1 mode=1 st=2 to=500 re=3 bl=4 mu=0 ta=15225 ji=0 pa=1 live=-1 fe=27 reads=V27:7,V56:1,V191:6,V172:6 m=24:1:6 o=23:405175:0:0:0:V189:12=6228,40817,54926,46531,39932,30092,37286,21490,55338,55026,7534,15748",
    // One write cut into six pieces, one dropped and given up: the mirror's values showed as valid.
    "seed=1 wire=1 echo=0 mode=2 st=1 to=100 re=0 bl=2 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=30 reads=V10:12 m=5:1:0 o=2:1000:0:0:0:V10:12=1,2,3,4,5,6,7,8,9,10,11,12",
    // The same, refused with each exception code.
    "seed=1 wire=1 echo=0 mode=2 st=1 to=100 re=1 bl=2 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=30 reads=V10:12 m=5:2:1 m=6:2:1 o=2:1000:0:0:0:V10:12=1,2,3,4,5,6,7,8,9,10,11,12",
    "seed=1 wire=1 echo=0 mode=2 st=1 to=100 re=1 bl=2 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=30 reads=V10:12 m=5:2:2 m=6:2:2 o=2:1000:0:0:0:V10:12=1,2,3,4,5,6,7,8,9,10,11,12",
    "seed=1 wire=1 echo=0 mode=2 st=1 to=100 re=1 bl=2 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=30 reads=V10:12 m=5:2:3 m=6:2:3 o=2:1000:0:0:0:V10:12=1,2,3,4,5,6,7,8,9,10,11,12",
    "seed=1 wire=1 echo=0 mode=2 st=1 to=100 re=1 bl=2 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=30 reads=V10:12 m=5:2:4 m=6:2:4 o=2:1000:0:0:0:V10:12=1,2,3,4,5,6,7,8,9,10,11,12",
    "seed=1 wire=1 echo=0 mode=2 st=1 to=100 re=1 bl=2 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=30 reads=V10:12 m=5:2:6 m=6:2:6 o=2:1000:0:0:0:V10:12=1,2,3,4,5,6,7,8,9,10,11,12",
    // A write done showed its value as valid before its block was read again.
    "seed=6859 wire=0 echo=0 mode=0 st=5 to=200 re=2 bl=4 mu=0 ta=43673 ji=0 pa=1 live=-1 fe=6 reads=V24:8 o=2:149201:0:0:0:V26:1=13780",
    // A noise byte equal to the station and a slow controller: the retry took the late answer.
    "seed=6704 wire=1 echo=0 mode=0 st=17 to=300 re=1 bl=2 mu=0 ta=121776 ji=0 pa=1 live=34 fe=8 reads=V225:8,V44:7 f=4:5:0:5:17:448650",
    "seed=4119 wire=1 echo=0 mode=0 st=247 to=200 re=0 bl=2 mu=0 ta=129377 ji=43569 pa=1 live=-1 fe=55 reads=V151:6,V14:7,V132:14,V208:5 f=26:5:0:1:247:242969",
    // A TCP reset, a hang-up, the device vanishing during the start-up probe: never reconnected.
    "seed=455 wire=0 echo=0 mode=0 st=1 to=100 re=1 bl=4 mu=0 ta=44198 ji=0 pa=1 live=-1 fe=1 reads=V236:9 o=0:88062:3:0:0:",
    "seed=2258 wire=1 echo=0 mode=0 st=5 to=100 re=3 bl=2 mu=0 ta=26977 ji=0 pa=1 live=242 fe=1 reads=V185:2 o=0:10184:3:1:0:",
    "seed=1 wire=1 echo=0 mode=0 st=1 to=100 re=1 bl=8 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=1 reads=V10:4 o=0:3000:3:2:1500:",
    // A loss while the link was down already was not counted.
    "seed=2894 wire=1 echo=0 mode=0 st=2 to=300 re=3 bl=32 mu=0 ta=60177 ji=0 pa=1 live=-1 fe=5 reads=V30:11 o=2:24983:3:0:0: o=3:78661:3:1:0:",
    // A station that never answers the probe, and a line with a trailing byte: never polled.
    "seed=3356 wire=0 echo=0 mode=0 st=2 to=50 re=0 bl=8 mu=0 ta=5913 ji=0 pa=0 live=56 fe=1 reads=V61:8",
    "seed=7647 wire=1 echo=0 mode=0 st=1 to=100 re=0 bl=2 mu=0 ta=8464 ji=0 pa=0 live=-1 fe=1 reads=M292:7",
    "seed=1 wire=1 echo=0 mode=0 st=1 to=100 re=1 bl=8 mu=0 ta=5000 ji=0 pa=1 tail=1 live=-1 fe=1 reads=V10:4",
    // Probe frames were not counted as sent.
    "seed=1 wire=1 echo=0 mode=0 st=1 to=100 re=1 bl=8 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=1 reads=V10:4",
    // The probe's late answer after an echo, on a block of its shape: the guard ran from the pause after the copy.
    "seed=263 wire=1 echo=1 mode=0 st=1 to=200 re=2 bl=4 mu=0 ta=36883 ji=0 pa=1 live=-1 fe=1 reads=V46:1,M241:9 f=0:6:2:9:91:268554",
    // Another station's frame taken for the late answer owed, so the next block took that answer.
    "seed=873 wire=1 echo=1 mode=1 st=247 to=50 re=1 bl=16 mu=0 ta=84616 ji=1566 pa=1 live=-1 fe=38 reads=V21:3,M258:13,M142:28,V67:3 f=21:8:0:5:200:57384",
    // A probe asked again before the first one's late answer: the wait for quiet ended at the timeout alone.
    "seed=11065 wire=1 echo=1 mode=0 st=247 to=100 re=2 bl=32 mu=0 ta=159911 ji=4561 pa=1 live=-1 fe=1 reads=V182:1 f=0:0:1:8:1:0",
    // A reply cut short by a pause, then a copy of it in the retry's window:
    // the retry took the copy, the next block the retry's answer.
    "seed=65089 wire=1 echo=0 mode=2 st=5 to=300 re=3 bl=2 mu=0 ta=202444 ji=0 pa=1 tail=0 live=-1 fe=1 reads=V135:6 f=0:4:2:7:204:61375 f=0:7:2:3:242:12",
    // An echoing line whose probe copies came garbled six times (echo still
    // unknown, so off) and a write the controller dropped: the write's own
    // copy was taken as its acknowledgement and the write reported done.
    "seed=1 wire=1 echo=1 mode=0 st=1 to=100 re=1 bl=8 mu=0 ta=5000 ji=0 pa=1 live=-1 fe=7 reads=V10:4 f=0:0:1:3:16:0 f=1:0:1:3:16:0 f=2:0:1:3:16:0 f=3:0:1:3:16:0 f=4:0:1:3:16:0 f=5:0:1:3:16:0 m=6:1:0 o=0:0:0:0:0:V20:1=77",
    // A gateway client's write between the pieces of another's one-shot read:
    // the read was answered with the written value from the mirror.
    "seed=1039233 wire=1 echo=0 mode=0 st=5 to=100 re=2 bl=4 mu=0 ta=13516 ji=36563 pa=1 tail=0 live=-1 fe=8 reads=V5:3,V196:9 f=5:6:2:7:36:113246 o=5:86669:6:0:0:V202:3=4392,19625,48245 o=3:69957:5:0:0:V202:7",
    // An owed answer late, begun in the wait for quiet and cut by a pause,
    // then a copy of it: the retry went out at the byte timeout and took the
    // copy, the next block the retry's answer.
    "seed=2035955 wire=1 echo=0 mode=0 st=247 to=100 re=2 bl=4 mu=0 ta=124645 ji=23316 pa=1 tail=0 live=-1 fe=5 reads=V232:10,V111:14,V14:12 f=4:7:2:2:69:295 f=2:8:1:1:248:16101 f=4:4:2:8:149:111099 o=0:188553:3:0:0:",
    // A reply cut short in its own exchange by a pause longer than the
    // guard, its rest and a copy of it whole in the next request's window:
    // the retry took the copy, the next block the retry's answer; a one-shot
    // of another range of the same length took the copy of a given-up read.
    "seed=9028798 wire=1 echo=0 mode=0 st=247 to=50 re=2 bl=4 mu=0 ta=16856 ji=20202 pa=1 tail=0 live=187 fe=5 reads=V212:13 f=2:7:2:0:229:1220 f=2:4:2:4:52:107917",
    "seed=9046580 wire=1 echo=0 mode=0 st=5 to=50 re=1 bl=8 mu=0 ta=40479 ji=4333 pa=1 tail=0 live=-1 fe=4 reads=V85:5,V174:9,V24:14 f=2:4:0:5:219:105394 f=3:4:2:5:120:119530 f=0:0:2:5:8:0 f=3:7:2:9:63:1329 o=3:34098:5:0:0:V28:12",
    // The same, the rest past the wait for quiet: after the retry had its
    // own answer, the next block took the copy; cut after the station byte,
    // the header, or on a stream.
    "seed=1799009828654144 wire=1 echo=0 mode=2 st=17 to=50 re=3 bl=16 mu=1 ta=32313 ji=0 pa=1 tail=0 live=206 fe=8 reads=V225:6@17,M79:7@17,V182:6@17 f=4:7:2:2:145:1397 f=4:4:2:1:34:118674 o=1:15828:1:0:0:M274:4@17",
    "seed=1799009828667684 wire=0 echo=0 mode=2 st=17 to=50 re=0 bl=4 mu=0 ta=75167 ji=839 pa=1 tail=0 live=-1 fe=13 reads=V19:1,V87:5,V165:1,V61:1 f=10:7:2:4:80:1346 f=10:4:2:3:88:99054",
    "seed=1799009830184678 wire=1 echo=0 mode=2 st=5 to=50 re=1 bl=4 mu=1 ta=53607 ji=0 pa=1 tail=0 live=-1 fe=54 reads=M60:9@5,V223:14@5,M240:14@5,V230:8@5 f=43:7:2:10:240:1023 f=43:4:2:9:168:84330",
    // ln-poll's own broadcast write between the pieces of a client's one-shot
    // read at one station: the read was answered with values the write had
    // overwritten, as only a write at the read's own station overtook it.
    "seed=1799009828254850 wire=1 echo=0 mode=2 st=247 to=50 re=3 bl=4 mu=1 ta=9833 ji=17347 pa=1 tail=1 live=237 fe=1 reads=M54:17@247,V143:2@247,M142:20@247,V221:13@247 o=7:27697:0:0:0:V11:14@0=7946,6669,20990,22927,1819,51808,9853,46253,44383,20889,63605,4108,19369,44992 o=6:19444:5:0:0:V23:13@247",
    "seed=1799009829743280 wire=1 echo=1 mode=0 st=247 to=500 re=2 bl=4 mu=1 ta=150411 ji=55611 pa=1 tail=0 live=-1 fe=21 reads=V164:14@247 o=17:159559:0:0:0:V87:13@0=64221,47259,7560,43230,35425,43153,15016,34063,56201,46298,48686,8496,4148 o=15:295977:5:0:0:V94:6@247",
    "seed=1799009830145750 wire=1 echo=0 mode=2 st=247 to=100 re=3 bl=2 mu=1 ta=5974 ji=6417 pa=1 tail=0 live=-1 fe=1 reads=M284:10@247,M171:5@247,V131:6@247,M112:18@247 o=13:81538:0:0:0:V3:11@0=52261,737,62434,29259,64832,32899,4467,46772,20027,1065,13738 o=11:91080:5:0:0:V13:14@247 o=2:91281:6:0:0:V135:3@247=18621,22012,48185",
    "seed=1799009830187810 wire=1 echo=1 mode=0 st=1 to=300 re=0 bl=2 mu=1 ta=6452 ji=0 pa=1 tail=0 live=-1 fe=13 reads=V231:7@1,V35:14@1 o=11:149620:0:0:0:V13:14@0=61794,45628,35811,6560,17842,45242,58338,23368,38716,12749,30998,49964,15331,38046 o=2:212284:5:0:0:V21:11@1",
    // The rest of a cut answer in a later exchange's window ended that
    // exchange at once, and the guard after it ran from then: a slow
    // controller's answer to it came after the guard and was taken by the
    // next block.
    "seed=1799010670595180 wire=1 echo=0 mode=2 st=1 to=50 re=0 bl=4 mu=0 ta=69452 ji=13091 pa=1 tail=0 live=-1 fe=1 reads=V132:12,V160:8,V196:14,V132:2 f=0:4:2:5:37:69468",
    "seed=1799010668643910 wire=0 echo=0 mode=0 st=17 to=50 re=1 bl=2 mu=0 ta=78319 ji=5725 pa=1 tail=0 live=170 fe=5 reads=V165:4,V133:3 f=4:4:2:7:7:72114",
    "seed=1799010671304073 wire=1 echo=0 mode=0 st=2 to=200 re=1 bl=16 mu=0 ta=302085 ji=52005 pa=0 tail=0 live=12 fe=9 reads=M110:15 f=6:4:2:1:82:66612 o=8:145472:5:0:0:M211:20",
    // An echoing line: the rest of an answer cut after its station byte came
    // while a later request went out, run into its echo, then a copy of the
    // answer, taken by that request.
    "seed=1799011351418028 wire=1 echo=1 mode=1 st=17 to=50 re=2 bl=2 mu=0 ta=15924 ji=26792 pa=1 tail=0 live=58 fe=5 reads=V89:3,V71:12,V93:14,V20:3 f=4:4:2:10:130:94136 f=4:7:2:7:85:271",
    // A noise byte equal to the station run into another station's frame,
    // of the awaited length, failing its CRC: the exchange owed nothing, so
    // the real answer coming after it was taken by the next block.
    "seed=1799009827602443 wire=0 echo=0 mode=2 st=5 to=300 re=0 bl=2 mu=0 ta=231007 ji=1473 pa=1 tail=0 live=113 fe=18 reads=V145:3,M83:7,V88:3 f=13:5:2:0:5:374872 f=14:8:2:1:3:158335 o=8:212605:2:0:0:M212:10,M70:18,V221:1,V194:1",
    // A byte added to a reply, its 13 first bytes taken as the reply, and the
    // CRC held: a limit of RTU, counted as a CRC collision, no broken promise.
    "seed=9401678 wire=1 echo=0 mode=0 st=2 to=500 re=2 bl=16 mu=0 ta=351922 ji=0 pa=1 tail=0 live=60 fe=41 reads=V223:4 f=25:2:2:8:84:0 o=3:114680:6:0:0:V224:3=6520,12988,15028 o=23:192779:6:0:0:V225:3=39701,61049,55017",
    // A controller answering in no time on a stream: a read answered at the
    // instant its write was confirmed counted as older than the write.
    "seed=1799011853022469 wire=0 echo=0 mode=2 st=5 to=50 re=1 bl=16 mu=0 ta=0 ji=0 pa=1 tail=0 live=-1 fe=42 reads=M56:16,V99:8,V25:3 o=23:41831:6:0:0:V102:5=23646,33840,49879,65395,35353",
    // A process stopped while a request was out, or while its echo came
    // back: the answer waited unread, and on waking was taken as read then,
    // a value seconds old shown as fresh.
    "seed=189569 wire=1 echo=1 mode=1 st=2 to=500 re=2 bl=16 mu=0 ta=129442 ji=0 pa=1 tail=0 live=-1 fe=9 reads=V221:4 o=5:410282:7:0:5000:",
    "seed=176438 wire=1 echo=0 mode=0 st=1 to=300 re=3 bl=8 mu=0 ta=146702 ji=12275 pa=1 tail=0 live=-1 fe=46 reads=M60:27 o=29:1204:7:0:12000:",
    // Limits of RTU, counted apart and no broken promise: an answer that
    // began past the reply timeout and the guard (a slow controller that
    // heard its request late), taken by the next request; and a copy of a
    // whole answer after the line fell silent (a pause before the trailing
    // byte), taken by the next request, whose own answer came garbled.
    "seed=1799009829873064 wire=1 echo=0 mode=0 st=247 to=200 re=3 bl=16 mu=1 ta=334501 ji=0 pa=1 tail=0 live=-1 fe=1 reads=V52:12@247,V145:9@247,V4:1@247,M205:5@247 f=0:4:0:8:20:80772 f=0:3:0:0:9:0",
    "seed=1799009829607897 wire=1 echo=1 mode=1 st=17 to=200 re=2 bl=2 mu=0 ta=15803 ji=0 pa=1 tail=1 live=211 fe=11 reads=V135:7,V238:12,V126:7 f=8:4:2:9:69:17722 f=9:3:2:4:37:0 f=8:7:2:1:37:562",
};
// clang-format on

} // namespace sim
