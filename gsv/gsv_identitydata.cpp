// Identity data: the parameter pool, type and transaction id of an identity.
#include "gsv_identitydata.h"

#include "cry.h"
#include "gsv.h"
#include "gsv_audit.h"
#include "gsv_idkeys.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

// Holds the data of one identity: its texts, transaction id, times, state bits, signature and a
// linked list of permissions, which are objects of the same class. Texts go into a pool inside the
// object while there is room and onto the heap after that, with brackets turned into parentheses
// on the way in. The signing code reads those stored bytes back, so a changed text drops the
// signature. Two locks guard an object, one for its fields and one for its permission list; where
// both are needed, the list lock is taken first. Expiry intervals and the signing mode are
// process-wide values which the objects read.
const char *const entityTypeText[5] = {"UNKNOWN", "USER", "ENTITY", "INTEGRITY", "PERMISSION"};

// The index is the parameter id, so the order must follow GSV_IM_Data_Parm_t. Ids run from 0 to
// 18; code that indexes by an id from outside checks that range first.
const char *const dataParmText[19] = {
    "GSV_IM_DataParm_EntityType ", "GSV_IM_DataParm_EntityName ", "GSV_IM_DataParm_NameSrcTgt ",
    "GSV_IM_DataParm_TypeSrcTgt ", "GSV_IM_DataParm_HostSrcTgt ", "GSV_IM_DataParm_AddrSrcTgt ",
    "GSV_IM_DataParm_PortSrcTgt ", "GSV_IM_DataParm_CDMIDSrcTgt", "GSV_IM_DataParm_SysIDSrcTgt",
    "GSV_IM_DataParm_Domain     ", "GSV_IM_DataParm_Token      ", "GSV_IM_DataParm_AltToken   ",
    "GSV_IM_DataParm_OperType   ", "GSV_IM_DataParm_Operation  ", "GSV_IM_DataParm_ObjType    ",
    "GSV_IM_DataParm_Object     ", "GSV_IM_DataParm_AuthSigned ", "GSV_IM_DataParm_ExpireInterval",
    "GSV_IM_DataParm_UseCount",
};

// These intervals are in seconds, while the environment settings are in minutes: 4500 is 75
// minutes. GSV_LoadCustomExpiration replaces them, and setEntityType reads them when it is given
// interval 0.
int GSV_IM_ExpireInterval_User = 4500;
int GSV_IM_ExpireInterval_Entity = 4500;
int GSV_IM_ExpireInterval_Permit = 4500;
int GSV_IM_ExpireInterval_Integrity = 60;

const char *const GSV_IM_DIGEST_ALGORITHM_LIST[5] = {"SHA224", "SHA256", "SHA384", "SHA512", nullptr};
// Each new object takes this pointer when it is built, so a later change reaches only objects
// created afterwards; a copied object takes the algorithm of its source instead.
const char *GSV_IM_DIGEST_ALGORITHM_IN_EFFECT = GSV_IM_DIGEST_ALGORITHM_LIST[1];
// 1 signs with CRY_EncryptCreateAuthentication, 2 with the private key, and any other value with a
// message authentication code. Verification goes by the state bits of the object, not by this
// value.
int GSV_SignMode = 1;

namespace {
// Days from 1970-01-01 to the first of a month (month 1-12) of the proleptic Gregorian
// calendar, and back: the UTC calendar of gmtime_r and timegm without their locks and their
// general normalisation.
int64_t daysFromCivil(int64_t year, int month) {
    // January and February count as the end of the year before, which puts the leap day last in
    // the year and keeps it out of the month arithmetic.
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is moved down by 399 first to get the
    // floor; the year within the era then stays within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    // Gives the days from 1 March to the first of the month, with March as 0: April gives (153 +
    // 2) / 5 = 31 and May (306 + 2) / 5 = 61.
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 1 March of year 0. For January 1970: year 1969, era 4, doe 135080, and 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the day of the month added. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, which is 1 January, and the year becomes 369 + 1600 + 1 = 1970.
void civilFromDays(int64_t days, int64_t *year, int *month, int *day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 the sum is 145999 and the year 399, where it would be 400 without that
    // term.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2);
}
} // namespace

// Writes sixteen digits and a terminator: three for the years since 1900, two each for month, day,
// hour, minute and second, then "000". 2024-01-01 00:00:00 UTC becomes 1240101000000000. The
// buffer must hold 32 bytes, because the fallback path passes that size to snprintf.
void GSV_FormatTimeStamp(time_t t, char *stamp32) {
    // Identities made in the same second share their creation stamp: the thread's last one.
    struct Last {
        time_t t = 0;
        char stamp[17] = {};
    };
    static thread_local Last last;
    // The test of the first character tells an unused cache from a real one; without it, time 0
    // would match the initial value and return an empty stamp.
    if (last.stamp[0] && last.t == t) {
        memcpy(stamp32, last.stamp, sizeof last.stamp);
        return;
    }
    const int64_t seconds = static_cast<int64_t>(t);
    const bool near = seconds > -100000000000LL && seconds < 100000000000LL; // some 3,000 years
    // Rounds down for times before 1970 too: second -1 gives day -1 and rest 86399, that is
    // 23:59:59 on 31 December 1969. For a time outside the near range the day is a dummy 0, and
    // the branch below does not use it.
    const int64_t days = near ? (seconds >= 0 ? seconds : seconds - 86399) / 86400 : 0;
    const int64_t rest = seconds - days * 86400;
    int64_t year = 0;
    int month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    // The digit writer has three places for the year, so it handles 1900 to 2899, which is 0 to
    // 999. Other times go through gmtime_r and snprintf and are not kept in the thread's cache.
    if (!near || year < 1900 || year > 2899) {
        struct tm tmv {};
        gmtime_r(&t, &tmv);
        snprintf(stamp32, 32, "%3.3d%2.2d%2.2d%2.2d%2.2d%2.2d000", tmv.tm_year, tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        return;
    }
    // The common case by hand: a stamp is made for every identity object.
    auto put = [&stamp32](int at, int value, int width) {
        for (int k = width - 1; k >= 0; --k, value /= 10) stamp32[at + k] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<int>(year - 1900), 3);
    put(3, month, 2);
    put(5, day, 2);
    put(7, static_cast<int>(rest / 3600), 2);
    put(9, static_cast<int>(rest / 60 % 60), 2);
    put(11, static_cast<int>(rest % 60), 2);
    // Copies four bytes, so the terminator is written together with the last three digits.
    memcpy(stamp32 + 13, "000", 4);
    last.t = t;
    memcpy(last.stamp, stamp32, sizeof last.stamp);
}

// The order of the settings matters: the permit interval is checked against the entity interval,
// so the entity setting must be read first. The intervals are plain globals written without a
// lock.
void GSV_LoadCustomExpiration() {
    TRC1_FUNCTION();
    // A setting is a whole number of minutes from 1 to the maximum, blanks around it allowed;
    // anything else (a sign, a fraction, letters, zero, too many minutes) keeps the default.
    auto minutes = [](const char *name, int current, int *out) {
        // An unset or empty variable returns false without a trace, since it is no error. The
        // current interval is passed in only for the message.
        const char *v = GSV_GetEnv(name, nullptr);
        if (!v || !*v) return false;
        const char *p = v;
        while (*p == ' ' || *p == '\t') ++p;
        long long m = 0;
        int digits = 0;
        // Further digits are still consumed once the value is past the maximum, but no longer
        // added, so a very long number cannot overflow and is still refused by the range check.
        for (; *p >= '0' && *p <= '9'; ++p, ++digits)
            if (m <= GSV_IM_EXPIRE_MINUTES_MAX) m = m * 10 + (*p - '0');
        while (*p == ' ' || *p == '\t') ++p;
        if (digits == 0 || *p != '\0' || m < 1 || m > GSV_IM_EXPIRE_MINUTES_MAX) {
            TRC1(TRC1_ERROR,
                 "%s=%.64s is not a whole number of minutes from 1 to %d. Default %d minutes unchanged", name, v,
                 GSV_IM_EXPIRE_MINUTES_MAX, current / 60);
            return false;
        }
        *out = static_cast<int>(m);
        return true;
    };
    int m = 0;
    if (minutes("GSV_EXPIRE_INTERVAL_USER", GSV_IM_ExpireInterval_User, &m)) {
        TRC1(TRC1_STATE, "GSV User security expiration interval set to %d minutes", m);
        GSV_IM_ExpireInterval_User = m * 60;
    }
    if (minutes("GSV_EXPIRE_INTERVAL_ENTITY", GSV_IM_ExpireInterval_Entity, &m)) {
        TRC1(TRC1_STATE, "GSV Entity security expiration interval set to %d minutes", m);
        GSV_IM_ExpireInterval_Entity = m * 60;
    }
    if (minutes("GSV_EXPIRE_INTERVAL_PERMIT", GSV_IM_ExpireInterval_Permit, &m)) {
        // A permit may not outlive its entity's interval. With the entity at 4500 seconds, a
        // permit setting of 90 minutes is 5400 and is refused, while 75 minutes is accepted.
        if (m * 60 > GSV_IM_ExpireInterval_Entity) {
            TRC1(TRC1_ERROR,
                 "Input permit security interval %d minutes is greater than entity security interval %d minutes. "
                 "Default unchanged",
                 m, GSV_IM_ExpireInterval_Entity / 60);
            GSV_IM_ExpireInterval_Permit = 4500;
        } else {
            TRC1(TRC1_STATE, "GSV Permit security expiration interval set to %d minutes", m);
            GSV_IM_ExpireInterval_Permit = m * 60;
        }
    }
    if (minutes("GSV_EXPIRE_INTERVAL_INTEGRITY", GSV_IM_ExpireInterval_Integrity, &m)) {
        TRC1(TRC1_STATE, "GSV Integrity security expiration interval set to %d minutes", m);
        GSV_IM_ExpireInterval_Integrity = m * 60;
    }
}

namespace {
// Text slots in field order: parameters 1-9, then 12-15.
int textSlot(int id) {
    // Ids 10 and 11, the two tokens, leave a gap here because slotOf keeps them in an array of
    // their own. Id 12 therefore maps to slot 9 and id 15 to slot 12.
    if (id >= 1 && id <= 9) return id - 1;
    if (id >= 12 && id <= 15) return id - 3;
    return -1;
}
// Copies n bytes with '[' as '(' and ']' as ')': sixteen bytes at a time (the last sixteen
// overlapping those before, which gives them the same bytes again), eight at a time in a
// shorter text, byte by byte only in a word that holds a bracket or in fewer than eight.
char bracketFree(char c) {
    c = c == '[' ? '(' : c;
    return c == ']' ? ')' : c;
}
// Tells whether a byte of the word equals the byte repeated in the pattern. The XOR turns a match
// into zero, and only a zero byte makes the subtraction and the masks leave a high bit set
// somewhere in the word.
bool holdsByte(uint64_t word, uint64_t pattern) {
    const uint64_t x = word ^ pattern;
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}
#if defined(__SSE2__)
// The compare gives 0xFF in matching bytes, and the AND keeps there the distance from the bracket
// to the parenthesis, -51 for the opening and -52 for the closing one. Adding it changes just
// those bytes; the others get 0 added.
void copySixteen(char *to, const char *from) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
    const __m128i opens = _mm_and_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('[')), _mm_set1_epi8('(' - '['));
    const __m128i closes = _mm_and_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(']')), _mm_set1_epi8(')' - ']'));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_add_epi8(b, _mm_or_si128(opens, closes)));
}
#endif
void copyWord(char *to, const char *from) {
    uint64_t word;
    // memcpy reads and writes the word because neither pointer needs to be aligned to eight bytes.
    memcpy(&word, from, 8);
    if (holdsByte(word, 0x5B5B5B5B5B5B5B5Bull) || holdsByte(word, 0x5D5D5D5D5D5D5D5Dull)) {
        for (int k = 0; k < 8; ++k) to[k] = bracketFree(from[k]);
    } else {
        memcpy(to, &word, 8);
    }
}
void copyReplacingBrackets(char *to, const char *from, uint64_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        // The strict comparison leaves the final block to the line after the loop. For n = 20 the
        // loop copies bytes 0-15 and the last call bytes 4-19; for n = 16 the loop does nothing.
        for (uint64_t i = 0; i + 16 < n; i += 16) copySixteen(to + i, from + i);
        copySixteen(to + n - 16, from + n - 16);
        return;
    }
#endif
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) copyWord(to + i, from + i);
    // A rest of one to seven bytes is covered by one more word that ends at the last byte: with n
    // = 11, bytes 0-7 and then 3-10. Below eight bytes that word would start before the text, so
    // the byte loop takes over.
    if (i < n && n >= 8) {
        copyWord(to + n - 8, from + n - 8);
        return;
    }
    for (; i < n; ++i) to[i] = bracketFree(from[i]);
}
} // namespace

// Both constructors call this before they use a lock. The locks have to be re-entrant:
// compareDataParm calls getDataParm with the entry lock held, and addPermission calls
// locatePermission with the list lock held.
void GSV_IdentityData::initialise() {
    SVC1_InitializeLock(&entryLock_);
    SVC1_InitializeLock(&listLock_);
    mdAlgorithm_ = GSV_IM_DIGEST_ALGORITHM_IN_EFFECT;
}

GSV_IdentityData::GSV_IdentityData() {
    TRC1_FUNCTION();
    initialise();
    // A new object starts with the entity interval; setEntityType replaces it once the type is
    // known. The expiry time itself is not set here.
    expireInterval_ = GSV_IM_ExpireInterval_Entity;
    state_ = GSV_IM_STATE_CREATED | GSV_IM_STATE_EXPIRY_ENFORCED;
    // No other thread sees the object yet: its creation time is set without the entry lock.
    stampCreateTime();
    TRC1(TRC1_DATA, "Identity Data %p created", static_cast<void *>(this));
}

// Every set text is stored again from the source's current value: first the recorded ones
// in set-list order (a pool stored once is the same bytes), then the others.
GSV_IdentityData::GSV_IdentityData(const GSV_IdentityData *source) {
    TRC1_FUNCTION();
    initialise();
    // The source is not changed, but taking its locks and calling its getters needs a non-const
    // pointer.
    auto *src = const_cast<GSV_IdentityData *>(source);
    src->LockEntry();
    entityType_ = src->entityType_;
    bool done[19] = {};
    // The order is kept because signedBytes hands out the raw pool of an identity that is not a
    // permission, so a different layout would no longer match the signature. A parameter set more
    // than once is stored once, with its current value.
    for (int i = 0; i < src->setListCount_; ++i) {
        int id = src->setList_[i];
        if (id < 0 || id > 18 || done[id]) continue;
        const char *text = nullptr;
        uint64_t n = src->getDataParm(static_cast<GSV_IM_Data_Parm_t>(id), &text);
        // Passes record 0, since the set list is copied whole further down and must not gain
        // entries from these calls.
        if (n) setDataParm(static_cast<GSV_IM_Data_Parm_t>(id), text, n, 0);
        done[id] = true;
    }
    // Picks up texts that are not in the set list, such as those that went to the heap or were
    // stored with record 0.
    for (int id = 1; id <= 15; ++id) {
        if (done[id]) continue;
        const char *text = nullptr;
        uint64_t n = src->getDataParm(static_cast<GSV_IM_Data_Parm_t>(id), &text);
        if (n) setDataParm(static_cast<GSV_IM_Data_Parm_t>(id), text, n, 0);
    }
    setListCount_ = src->setListCount_;
    memcpy(setList_, src->setList_, sizeof setList_);
    // Must follow the texts, because storing a text drops a signature that is already there.
    if (src->signatureLength_) setDataParm(GSV_IM_DataParm_AuthSigned, src->signature_, src->signatureLength_, 0);
    transactionId_ = src->transactionId_;
    memcpy(transactionDisp_, src->transactionDisp_, sizeof transactionDisp_);
    memcpy(transactionText_, src->transactionText_, sizeof transactionText_);
    expireInterval_ = src->expireInterval_;
    expireTime_ = src->expireTime_;
    memcpy(expireStamp_, src->expireStamp_, sizeof expireStamp_);
    createTime_ = src->createTime_;
    memcpy(createStamp_, src->createStamp_, sizeof createStamp_);
    registerCount_ = src->registerCount_;
    useCount_ = src->useCount_;
    maxTokenSize_ = src->maxTokenSize_;
    // Has to be copied before the permissions: addPermission looks at this object's expiry bit to
    // decide whether to clear it in the new entries.
    state_ = src->state_;
    mdAlgorithm_ = src->mdAlgorithm_;
    src->UnlockEntry();
    // The entry lock of the source is released before its list lock is taken, which keeps to the
    // order of list first, entry second. Each permission is copied again by addPermission, so the
    // two objects share no list entries.
    src->LockList();
    for (GSV_IdentityData *p = src->firstPermission_; p; p = p->next_) addPermission(p);
    src->UnlockList();
    TRC1(TRC1_DATA, "Identity Data %p created as a copy of %p", static_cast<void *>(this),
         static_cast<const void *>(source));
}

GSV_IdentityData::~GSV_IdentityData() {
    LockEntry();
    // Pool texts are part of the object itself and must not go to free; only texts with an
    // allocation of their own do.
    for (char *t : text_)
        if (t && !inPool(t)) free(t);
    for (char *t : token_)
        if (t && !inPool(t)) free(t);
    for (char *t : retired_) free(t);
    free(signature_);
    UnlockEntry();
    GSV_IdentityData *p = firstPermission_;
    // The object owns its list entries. The next pointer is read before the delete, since it is
    // gone with the entry.
    while (p) {
        GSV_IdentityData *next = p->next_;
        delete p;
        p = next;
    }
    SVC1_DestroyLock(&entryLock_);
    SVC1_DestroyLock(&listLock_);
}

// Gives the addresses of the text pointer and of its length, so that callers can read or replace
// both; they must hold the entry lock while they use them. Returns false for ids without a slot,
// such as the signature, the expiry interval and the use count.
bool GSV_IdentityData::slotOf(GSV_IM_Data_Parm_t id, char ***text, uint64_t **length) {
    int slot = textSlot(id);
    if (slot >= 0) {
        *text = &text_[slot];
        *length = &textLength_[slot];
        return true;
    }
    if (id == GSV_IM_DataParm_Token || id == GSV_IM_DataParm_AltToken) {
        *text = &token_[id - GSV_IM_DataParm_Token];
        *length = &tokenLength_[id - GSV_IM_DataParm_Token];
        return true;
    }
    return false;
}

// Returns 0 when stored, 5 for a null or empty text or an id without a slot, and 12 when there is
// no storage. A length of 0 means that the text is terminated and gets measured. The pool is only
// appended to, so setting a parameter again uses more room and leaves the earlier bytes in place.
int GSV_IdentityData::setDataParm(GSV_IM_Data_Parm_t id, const char *text, uint64_t length, int record) {
    TRC1_FUNCTION();
    if (!text) return 5;
    if (length == 0) length = strlen(text);
    if (length == 0) return 5;
    // The signature has its own allocation, outside the pool and the set list, so storing it does
    // not alter the bytes it signs. The length stays 0 until the copy is complete, and getDataParm
    // reports no signature for a length of 0.
    if (id == GSV_IM_DataParm_AuthSigned) {
        LockEntry();
        free(signature_);
        signature_ = static_cast<char *>(malloc(length + 1));
        signatureLength_ = 0;
        if (!signature_) {
            UnlockEntry();
            TRC1(TRC1_ERROR, "Unable to obtain storage for input parameter %d length %d", static_cast<int>(id),
                 static_cast<int>(length));
            return 12;
        }
        copyReplacingBrackets(signature_, text, length);
        signature_[length] = '\0';
        signatureLength_ = length;
        UnlockEntry();
        return 0;
    }
    char **slot = nullptr;
    uint64_t *slotLength = nullptr;
    if (!slotOf(id, &slot, &slotLength)) {
        TRC1(TRC1_ERROR, "Input parameter %d invalid", static_cast<int>(id));
        return 5;
    }
    LockEntry();
    char *target;
    // The terminator counts: with room for 10 bytes a text of 9 fits and leaves 0. The room is
    // signed, and the second test keeps a negative value from passing as a huge unsigned one.
    bool pooled = length + 1 <= static_cast<uint64_t>(poolRoom_) && poolRoom_ > 0;
    if (pooled) {
        target = pool_ + poolUsed_;
    } else {
        target = static_cast<char *>(calloc(1, length + 1));
        if (!target) {
            UnlockEntry();
            TRC1(TRC1_ERROR, "Unable to obtain storage for input parameter %d length %d", static_cast<int>(id),
                 static_cast<int>(length));
            return 12;
        }
    }
    copyReplacingBrackets(target, text, length);
    target[length] = '\0';
    // A stored text never moves: an earlier own allocation lives on until destruction, for
    // callers that still hold a reference to it.
    if (*slot && !inPool(*slot)) retired_.push_back(*slot);
    *slot = target;
    *slotLength = length;
    // A changed text is no longer what a signature covered.
    if (signatureLength_) dropSignature();
    // Only pool texts move the counters and enter the set list, which stops at 32 entries. The
    // terminator is counted as used, so it belongs to the bytes that signedBytes takes from the
    // pool.
    if (pooled) {
        poolUsed_ += static_cast<uint32_t>(length + 1);
        poolRoom_ -= static_cast<int32_t>(length + 1);
        if (record && setListCount_ < 32) setList_[setListCount_++] = id;
    }
    UnlockEntry();
    return 0;
}

// Returns the length, or 0 with a null text when nothing is set. The pointer leads into the object
// and is used after the lock is released: a parameter text stays in place until destruction, but a
// signature is freed as soon as it is replaced or dropped.
uint64_t GSV_IdentityData::getDataParm(GSV_IM_Data_Parm_t id, const char **text) {
    if (!text) return 0;
    *text = nullptr;
    LockEntry();
    uint64_t length = 0;
    if (id == GSV_IM_DataParm_AuthSigned) {
        if (signatureLength_) *text = signature_, length = signatureLength_;
    } else {
        char **slot = nullptr;
        uint64_t *slotLength = nullptr;
        if (slotOf(id, &slot, &slotLength) && *slot) *text = *slot, length = *slotLength;
    }
    UnlockEntry();
    return length;
}

// Interval 0 selects the default of the type, and a negative one stands for 315360000 seconds,
// which is 3650 days. Only the interval changes here; setExpiration turns it into an expiry time.
void GSV_IdentityData::setEntityType(GSV_IM_EntityType_t type, int interval) {
    TRC1_FUNCTION();
    entityType_ = type;
    if (interval == 0) {
        switch (type) {
        case GSV_IM_Entity_USER: interval = GSV_IM_ExpireInterval_User; break;
        case GSV_IM_Entity_INTEGRITY: interval = GSV_IM_ExpireInterval_Integrity; break;
        case GSV_IM_Entity_PERMISSION: interval = GSV_IM_ExpireInterval_Permit; break;
        default: interval = GSV_IM_ExpireInterval_Entity; break;
        }
    } else if (interval < 0) {
        interval = 315360000;
    }
    expireInterval_ = interval;
    TRC1(TRC1_DETAIL, "Entity expiration interval for type %s(%d) set to %d", getEntityTypeText(),
         static_cast<int>(type), interval);
}

const char *GSV_IdentityData::getEntityTypeText() const {
    int t = static_cast<int>(entityType_);
    // Type 0 and values outside the table both give the text UNKNOWN, so the index stays in range.
    return t >= 1 && t <= 4 ? entityTypeText[t] : entityTypeText[0];
}

// The number and its two texts change under one lock. The smallest 64-bit number takes 20
// characters, which puts its parenthesis at index 20, the last of the 21 bytes searched.
void GSV_IdentityData::setTransactionID(int64_t id) {
    LockEntry();
    transactionId_ = id;
    // The display text is the decimal text and the pattern in parentheses: one conversion.
    GSV_PrintI64(id, transactionDisp_, 1);
    // The decimal text is at most 20 bytes, the parenthesis after it always there.
    const size_t decimal =
        static_cast<size_t>(static_cast<const char *>(memchr(transactionDisp_, '(', 21)) - transactionDisp_);
    memcpy(transactionText_, transactionDisp_, decimal);
    transactionText_[decimal] = '\0';
    UnlockEntry();
}

void GSV_IdentityData::getTransactionID(int64_t *id) {
    if (!id) return;
    LockEntry();
    *id = transactionId_;
    UnlockEntry();
}

void GSV_IdentityData::printSelf() {
    TRC1_FUNCTION();
    // Leaves before taking the lock when this trace level is off. The signature, like the tokens,
    // is shown by its length only.
    if (!TRC1_ON(TRC1_CONTENTS)) return;
    LockEntry();
    TRC1_ALWAYS("---- Identity Data %p begin ----", static_cast<void *>(this));
    TRC1_ALWAYS("Version %u.%u Type %s(%d) State 0x%08X Interval %d", majorVersion_, minorVersion_,
                getEntityTypeText(), static_cast<int>(entityType_), state_, expireInterval_);
    TRC1_ALWAYS("Transaction ID %s", transactionDisp_[0] ? transactionDisp_ : "0");
    for (int id = 1; id <= 15; ++id) {
        char **slot = nullptr;
        uint64_t *length = nullptr;
        if (!slotOf(static_cast<GSV_IM_Data_Parm_t>(id), &slot, &length) || !*slot) continue;
        if (id == GSV_IM_DataParm_Token || id == GSV_IM_DataParm_AltToken)
            TRC1_ALWAYS("%s length %" PRIu64, dataParmText[id], *length); // never the token itself
        else
            TRC1_ALWAYS("%s <%s>", dataParmText[id], *slot);
    }
    TRC1_ALWAYS("%s length %" PRIu64, dataParmText[GSV_IM_DataParm_AuthSigned], signatureLength_);
    TRC1_ALWAYS("Pool used %u room %d set list %d", poolUsed_, poolRoom_, setListCount_);
    TRC1_ALWAYS("---- Identity Data %p end ----", static_cast<void *>(this));
    UnlockEntry();
}

// The caller must hold the entry lock. The mask clears the top four state bits and keeps the lower
// 28, so the signature and its mode flags go together.
void GSV_IdentityData::dropSignature() {
    free(signature_);
    signature_ = nullptr;
    signatureLength_ = 0;
    state_ &= 0x0FFFFFFFu;
}

// The lock is held over both the lookup and the compare, since a signature could otherwise be
// freed in between. A result of -1 for different lengths means unequal and gives no order; an
// unset parameter equals a length of 0.
int GSV_IdentityData::compareDataParm(GSV_IM_Data_Parm_t id, const char *bytes, uint64_t length) {
    const char *text = nullptr;
    LockEntry();
    uint64_t n = getDataParm(id, &text);
    int rc;
    if (n != length) rc = -1;
    else rc = n ? memcmp(text, bytes, n) : 0;
    UnlockEntry();
    return rc;
}

// Times are seconds of the epoch: stamps are read with timegm and written with gmtime_r,
// so summer time never shifts them.
void GSV_IdentityData::setCreateTime() {
    TRC1_FUNCTION();
    LockEntry();
    stampCreateTime();
    UnlockEntry();
}

// Takes no lock: the constructor calls it before other threads can see the object, and
// setCreateTime calls it with the entry lock held.
void GSV_IdentityData::stampCreateTime() {
    TRC1_FUNCTION();
    createTime_ = time(nullptr);
    GSV_FormatTimeStamp(createTime_, createStamp_);
    TRC1(TRC1_DETAIL, "Create time set to %X %s GMT", static_cast<unsigned>(createTime_), createStamp_);
}

void GSV_IdentityData::setExpiration() {
    TRC1_FUNCTION();
    LockEntry();
    expireTime_ = time(nullptr) + expireInterval_;
    GSV_FormatTimeStamp(expireTime_, expireStamp_);
    TRC1(TRC1_DETAIL, "Expiration time set to %X %s GMT", static_cast<unsigned>(expireTime_), expireStamp_);
    UnlockEntry();
}

// Holds the lock over both steps so that the returned stamp is the one set by this call, not one
// from another thread's renewal.
std::string GSV_IdentityData::renewExpiration() {
    LockEntry();
    setExpiration();
    std::string stamp = expireStamp_;
    UnlockEntry();
    return stamp;
}

// Copies the leading digits to field, which needs 32 bytes, and turns them into seconds.
// 1240101000000000 gives the year 2024, month 1 and day 1, so day 19723 and 1704067200 seconds.
// The last three digits are copied but do not count toward the time.
time_t GSV_IdentityData::stampToTime(const char *stamp, int length, char *field) {
    int n = length <= 0 ? static_cast<int>(strnlen(stamp, 31)) : length;
    if (n > 31) n = 31;
    int i = 0;
#if defined(__SSE2__)
    // A token's stamp: sixteen digits, checked and copied at once.
    if (n == 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(stamp));
        // The compare is signed, so bytes from 0x80 up are negative and fall under the test for
        // below '0'. If one byte is not a digit, nothing is taken here and the loop below starts
        // from the beginning.
        const __m128i low = _mm_cmplt_epi8(b, _mm_set1_epi8('0')), high = _mm_cmpgt_epi8(b, _mm_set1_epi8('9'));
        if (_mm_movemask_epi8(_mm_or_si128(low, high)) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(field), b);
            i = 16;
        }
    }
#endif
    for (; i < n && stamp[i] >= '0' && stamp[i] <= '9'; ++i) field[i] = stamp[i];
    field[i] = '\0';
    auto take = [&](int at, int width) {
        int v = 0;
        // Stops at the last digit copied, so a field missing from a short stamp reads as 0. An
        // empty stamp thus becomes 30 November 1899, long past.
        for (int k = at; k < at + width && k < i; ++k) v = v * 10 + (field[k] - '0');
        return v;
    };
    // As timegm reads the fields: a month past December counts into the next years, a day,
    // hour, minute or second past its range into the next month, day, hour or minute.
    int64_t year = 1900 + take(0, 3);
    int month = take(3, 2) - 1;
    // A month of 00 is -1 here: the division gives 0 and the remainder is negative, so the year
    // goes down by one and the month becomes December. Month 13 is 12 here and becomes January of
    // the next year.
    year += month / 12 - (month % 12 < 0);
    month = (month % 12 + 12) % 12;
    const int64_t days = daysFromCivil(year, month + 1) + take(5, 2) - 1;
    return static_cast<time_t>(days * 86400 + take(7, 2) * 3600 + take(9, 2) * 60 + take(11, 2));
}

void GSV_IdentityData::setCreateTimeStamp(const char *stamp, int length) {
    TRC1_FUNCTION();
    if (!stamp) return;
    LockEntry();
    // Without the expiry bit, applyExpireTimeStamp measures the lifetime from this time, so the
    // creation stamp has to be set before the expiry stamp.
    createTime_ = stampToTime(stamp, length, createStamp_);
    TRC1(TRC1_DETAIL, "Create time set to %X from %s.", static_cast<unsigned>(createTime_), createStamp_);
    UnlockEntry();
}

void GSV_IdentityData::setExpireTimeStamp(const char *stamp, int length) {
    if (stamp) applyExpireTimeStamp(stamp, length, true);
}

// Refuses an enforced stamp that is already past and leaves the object as it was, where
// setExpireTimeStamp would store it and write an audit record. A null stamp gives false as well.
bool GSV_IdentityData::setLiveExpireTimeStamp(const char *stamp, int length) {
    return stamp && applyExpireTimeStamp(stamp, length, false);
}

bool GSV_IdentityData::applyExpireTimeStamp(const char *stamp, int length, bool mayAudit) {
    TRC1_FUNCTION();
    LockEntry();
    // The stamp is read into a local buffer, so that a refused one does not overwrite the expiry
    // stamp in the object.
    char field[sizeof expireStamp_] = {};
    const time_t expiry = stampToTime(stamp, length, field);
    time_t now = time(nullptr);
    long long interval = static_cast<long long>(expiry) - now;
    if (interval < 0 && !mayAudit && (state_ & GSV_IM_STATE_EXPIRY_ENFORCED)) {
        UnlockEntry();
        return false;
    }
    expireTime_ = expiry;
    memcpy(expireStamp_, field, sizeof field);
    if (interval < 0) {
        expireInterval_ = 0;
        TRC1(TRC1_ERROR,
             "Transaction %s type %s already expired. Expire Time %X < Now %X. Expiration interval set to zero",
             transactionText_, getEntityTypeText(), static_cast<unsigned>(expireTime_), static_cast<unsigned>(now));
        if (state_ & GSV_IM_STATE_EXPIRY_ENFORCED) {
            char since[32];
            snprintf(since, sizeof since, "%lld", -interval);
            GSV_IM_AuditInfo info{};
            // A permission in an entity's list is reported under that entity, with itself as the
            // related object; other identities are reported directly.
            if (entityType_ == GSV_IM_Entity_PERMISSION && parent_) {
                info.entity = parent_;
                info.related = this;
            } else {
                info.entity = this;
            }
            info.recordIndex = 46;
            info.text1 = getEntityTypeText();
            info.text2 = since;
            // The entry lock is given up while the audit record is made and taken again after it,
            // so the record is not created under the lock. Other threads may change the object in
            // that gap.
            UnlockEntry();
            GSV_CreateAuditRecord(GSV_IM_SUCCESS, &info);
            LockEntry();
        }
    } else {
        expireInterval_ = static_cast<int32_t>(interval > INT32_MAX ? INT32_MAX : interval);
        TRC1(TRC1_DETAIL, "Expiration time set to %X from %s. Expire Interval %d", static_cast<unsigned>(expireTime_),
             expireStamp_, expireInterval_);
    }
    if (!(state_ & GSV_IM_STATE_EXPIRY_ENFORCED)) {
        // Without enforcement only the length of the lifetime counts, and it starts again now.
        // Created at 1000 and expiring at 4600 gives 3600 seconds; read at 9000, the new expiry is
        // 12600. An expiry not later than the creation falls back to a default.
        long long span = static_cast<long long>(expireTime_) - createTime_;
        if (span < 1) {
            int fallback = entityType_ == GSV_IM_Entity_INTEGRITY ? 60 : 4500;
            TRC1(TRC1_ERROR,
                 "Token expiration interval is invalid %d Exp(%X %s) Crt(%X %s).\nSet to default %d value while in "
                 "compatibility configuration. Possible system clock out of synchronization.",
                 static_cast<int>(span), static_cast<unsigned>(expireTime_), expireStamp_,
                 static_cast<unsigned>(createTime_), createStamp_, fallback);
            span = fallback;
        }
        expireInterval_ = static_cast<int32_t>(span > INT32_MAX ? INT32_MAX : span);
        expireTime_ = time(nullptr) + expireInterval_;
        GSV_FormatTimeStamp(expireTime_, expireStamp_);
        TRC1(TRC1_DETAIL, "Expiration time set to %X %s GMT per compatibility configuration.",
             static_cast<unsigned>(expireTime_), expireStamp_);
    }
    UnlockEntry();
    return true;
}

// Reads the expiry time and the state without the entry lock. The expiry second itself already
// counts as expired. The overdue seconds are reported even when the expiry is then bypassed, and
// are left untouched when the data has not expired; only a force of exactly 1 overrides the
// bypass.
int GSV_IdentityData::isExpired(int *seconds, int force) {
    TRC1_FUNCTION();
    time_t now = time(nullptr);
    time_t expiry = __atomic_load_n(&expireTime_, __ATOMIC_RELAXED);
    if (now >= expiry) {
        if (seconds) *seconds = static_cast<int>(now - expiry);
        TRC1(TRC1_DETAIL, "Data EXPIRED. Exp(%0X) !> Now(%0X)", static_cast<unsigned>(expiry),
             static_cast<unsigned>(now));
        if ((__atomic_load_n(&state_, __ATOMIC_RELAXED) & GSV_IM_STATE_EXPIRY_ENFORCED) || force == 1) return 1;
        TRC1(TRC1_DETAIL, "Data EXPIRED bypassed per configuration");
        return 0;
    }
    TRC1(TRC1_DETAIL, "Data NOT expired. Exp(%0X) > Now(%0X)", static_cast<unsigned>(expiry),
         static_cast<unsigned>(now));
    return 0;
}

void GSV_IdentityData::setState(uint32_t bits) {
    TRC1_FUNCTION();
    LockEntry();
    state_ |= bits;
    TRC1(TRC1_DETAIL, "State set to 0x%08X", state_);
    UnlockEntry();
}
void GSV_IdentityData::clearState(uint32_t bits) {
    TRC1_FUNCTION();
    LockEntry();
    state_ &= ~bits;
    TRC1(TRC1_DETAIL, "State cleared to 0x%08X", state_);
    UnlockEntry();
}
void GSV_IdentityData::clearModeFlags() {
    LockEntry();
    state_ &= 0x0FFFFFFFu;
    UnlockEntry();
}
int GSV_IdentityData::queryState(uint32_t bits) {
    LockEntry();
    // All the bits asked for must be set; a partial match gives 0.
    int rc = (state_ & bits) == bits ? 1 : 0;
    UnlockEntry();
    return rc;
}
uint32_t GSV_IdentityData::getState() {
    LockEntry();
    uint32_t s = state_;
    UnlockEntry();
    return s;
}

int GSV_IdentityData::getRegisterCount() {
    LockEntry();
    int n = registerCount_;
    UnlockEntry();
    return n;
}
void GSV_IdentityData::increaseRegisterCount() {
    LockEntry();
    ++registerCount_;
    UnlockEntry();
}
void GSV_IdentityData::decreaseRegisterCount() {
    LockEntry();
    --registerCount_;
    UnlockEntry();
}
void GSV_IdentityData::setUseCount(int count) {
    LockEntry();
    useCount_ = count;
    UnlockEntry();
}
int GSV_IdentityData::getUseCount() {
    LockEntry();
    // A stored -1 stands for no limit and is reported as the largest int, so callers can compare
    // it as a number.
    int n = useCount_ == -1 ? 2147483647 : useCount_;
    UnlockEntry();
    return n;
}
void GSV_IdentityData::decreaseUseCount() {
    LockEntry();
    // An unlimited count stays at -1, and a limited one stops at 0, so counting down cannot turn
    // it into the unlimited value.
    if (useCount_ != -1 && useCount_ > 0) --useCount_;
    UnlockEntry();
}
void GSV_IdentityData::setMaxTokenSize(int size) {
    LockEntry();
    maxTokenSize_ = size;
    UnlockEntry();
}
int GSV_IdentityData::getMaxTokenSize() {
    LockEntry();
    int n = maxTokenSize_;
    UnlockEntry();
    return n;
}
uint64_t GSV_IdentityData::getObjectSize() {
    const char *t = nullptr;
    return getDataParm(GSV_IM_DataParm_Object, &t);
}

// ---- permission list ----

int GSV_IdentityData::comparePermission(GSV_IdentityData *a, GSV_IdentityData *b) {
    // These are the parameters that make two permissions the same. Expiry, use count, entity name
    // and domain are not among them, so permissions that differ only there count as duplicates.
    static const GSV_IM_Data_Parm_t order[] = {
        GSV_IM_DataParm_NameSrcTgt,  GSV_IM_DataParm_TypeSrcTgt,  GSV_IM_DataParm_HostSrcTgt,
        GSV_IM_DataParm_AddrSrcTgt,  GSV_IM_DataParm_PortSrcTgt,  GSV_IM_DataParm_CDMIDSrcTgt,
        GSV_IM_DataParm_SysIDSrcTgt, GSV_IM_DataParm_OperType,    GSV_IM_DataParm_Operation,
        GSV_IM_DataParm_ObjType,     GSV_IM_DataParm_Object,
    };
    if (!a || !b) return 0;
    for (GSV_IM_Data_Parm_t id : order) {
        const char *ta = nullptr, *tb = nullptr;
        uint64_t na = a->getDataParm(id, &ta);
        uint64_t nb = b->getDataParm(id, &tb);
        if (!ta && !tb) continue;
        // A parameter missing on both sides is equal, but one that is set on one side only makes
        // the two different, as does another length.
        if (!ta || !tb || na != nb) return 0;
        int diff = id == GSV_IM_DataParm_Object ? memcmp(ta, tb, na)
                                                 : GSV_CaseCompareSize(ta, tb, static_cast<int>(na));
        if (diff != 0) return 0;
    }
    return 1;
}

// Finds the entry by its address or by equal parameters, so a caller may pass its own copy. The
// result still belongs to the list: code that goes on to use it should hold the list lock around
// this call, as the methods below do.
GSV_IdentityData *GSV_IdentityData::locatePermission(GSV_IdentityData *permission) {
    if (!permission) return nullptr;
    LockList();
    GSV_IdentityData *found = nullptr;
    for (GSV_IdentityData *p = firstPermission_; p; p = p->next_)
        if (p == permission || comparePermission(p, permission)) {
            found = p;
            break;
        }
    UnlockList();
    return found;
}

int GSV_IdentityData::addPermission(GSV_IdentityData *permission) {
    TRC1_FUNCTION();
    if (!permission) return GSV_IM_REQUIRED_INPUT;
    // The list keeps its own copy and the caller keeps the object it passed. The copy is made
    // before the list lock is taken, which keeps the lock short.
    auto *copy = new (std::nothrow) GSV_IdentityData(permission);
    if (!copy) return GSV_IM_NO_STORAGE;
    if (!(state_ & GSV_IM_STATE_EXPIRY_ENFORCED)) copy->clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
    LockList();
    // The search and the append run under one hold of the list lock, so two threads cannot both
    // add the same permission.
    if (locatePermission(copy)) {
        UnlockList();
        delete copy;
        return GSV_IM_DUPLICATE_PERMISSION;
    }
    bool first = !firstPermission_;
    copy->prev_ = lastPermission_;
    if (lastPermission_) lastPermission_->next_ = copy;
    else firstPermission_ = copy;
    lastPermission_ = copy;
    ++permissionCount_;
    // A count of 0 is taken as not set and becomes a single use; -1 and positive counts stay as
    // they are.
    if (copy->useCount_ == 0) copy->useCount_ = 1;
    copy->parent_ = this;
    if (first)
        TRC1(TRC1_DETAIL, "Permission %p added to beginning of permission list of entity %p %s. Total permissions %d",
             static_cast<void *>(copy), static_cast<void *>(this), transactionDisp_, permissionCount_);
    else
        TRC1(TRC1_DETAIL, "Permission %p added to end of permission list of entity %p %s. Total permissions %d",
             static_cast<void *>(copy), static_cast<void *>(this), transactionDisp_, permissionCount_);
    UnlockList();
    return GSV_IM_SUCCESS;
}

// Takes out the matching entry and deletes it. If the caller passed the list's own entry and not a
// copy, its pointer is invalid after this call.
int GSV_IdentityData::removePermission(GSV_IdentityData *permission) {
    TRC1_FUNCTION();
    if (!permission) return GSV_IM_REQUIRED_INPUT;
    LockList();
    GSV_IdentityData *p = locatePermission(permission);
    if (!p) {
        UnlockList();
        TRC1(TRC1_ERROR, "Permission %p not found for entity %p %s", static_cast<void *>(permission),
             static_cast<void *>(this), transactionDisp_);
        return GSV_IM_PERMISSION_UNRELATED;
    }
    const char *where = !p->prev_ && !p->next_ ? "only" : !p->prev_ ? "top" : !p->next_ ? "bottom" : "middle";
    if (p->prev_) p->prev_->next_ = p->next_;
    else firstPermission_ = p->next_;
    if (p->next_) p->next_->prev_ = p->prev_;
    else lastPermission_ = p->prev_;
    --permissionCount_;
    TRC1(TRC1_DETAIL, "Removed %s permission %p of entity %p. Total permissions %d", where, static_cast<void *>(p),
         static_cast<void *>(this), permissionCount_);
    UnlockList();
    // The entry is already out of the list, so it can be deleted after the unlock.
    delete p;
    return GSV_IM_SUCCESS;
}

// Changes the entry in the list and the caller's object alike. The two are matched by their
// parameters, so changing only one would keep later calls from finding the entry. A null
// permission is not found and gives GSV_IM_PERMISSION_UNRELATED.
int GSV_IdentityData::updatePermission(GSV_IdentityData *permission, GSV_IM_Data_Parm_t id, const char *text,
                                       int value) {
    TRC1_FUNCTION();
    LockList();
    GSV_IdentityData *p = locatePermission(permission);
    int rc = GSV_IM_SUCCESS;
    if (!p) {
        // Ids 3 to 8 are the type, host, address, port, CDMID and SysID texts, and 12 to 15 the
        // operation and object texts. The target name, the domain and the tokens cannot be changed
        // here.
        rc = GSV_IM_PERMISSION_UNRELATED;
    } else if ((id >= 3 && id <= 8) || (id >= 12 && id <= 15)) {
        // Length 0 has setDataParm measure the text, so it must be terminated; an empty one comes
        // back as invalid input.
        if (!text || p->setDataParm(id, text, 0, 1) != 0) rc = GSV_IM_INVALID_INPUT;
        else if (p != permission) permission->setDataParm(id, text, 0, 1);
    } else if (id == GSV_IM_DataParm_ExpireInterval) {
        if (value < 1) rc = GSV_IM_INVALID_INPUT;
        else {
            p->setExpireInterval(value);
            permission->setExpireInterval(value);
        }
    } else if (id == GSV_IM_DataParm_UseCount) {
        if (value < 0) rc = GSV_IM_INVALID_INPUT;
        else {
            p->setUseCount(value);
            permission->setUseCount(value);
        }
    } else {
        TRC1(TRC1_ERROR, "Update permission parameter %d-%s is invalid", static_cast<int>(id),
             id >= 0 && id < 19 ? dataParmText[id] : "UNKNOWN");
        rc = GSV_IM_INVALID_INPUT;
    }
    // A changed permission no longer carries its signature.
    if (rc == GSV_IM_SUCCESS && p) {
        // A new interval or use count does not pass through the code that drops a signature, so it
        // is done here for every successful update.
        p->LockEntry();
        if (p->signatureLength_) p->dropSignature();
        p->state_ &= 0x0FFFFFFFu;
        p->UnlockEntry();
    }
    UnlockList();
    return rc;
}

// For each permission without a target name, appends a copy that carries the given one; the
// original stays. A list of one unnamed and one named permission grows by one, and 1 is returned.
// A length of 0 or less means that the target is terminated.
int GSV_IdentityData::addAuthorizedPermissions(const char *target, int length) {
    TRC1_FUNCTION();
    if (!target) return 0;
    if (length <= 0) length = static_cast<int>(strlen(target));
    if (length <= 0) return 0;
    LockList();
    int added = 0;
    // New entries go behind this one, so the loop ends at what was the last entry before the call
    // and does not walk over its own additions.
    GSV_IdentityData *end = lastPermission_;
    for (GSV_IdentityData *p = firstPermission_; p; p = p->next_) {
        const char *name = nullptr;
        if (!p->getDataParm(GSV_IM_DataParm_NameSrcTgt, &name)) {
            auto *copy = new (std::nothrow) GSV_IdentityData(p);
            // The new texts are stored through setDataParm, which also drops the signature copied
            // from the original, as it did not cover them.
            if (!copy || copy->setDataParm(GSV_IM_DataParm_NameSrcTgt, target, static_cast<uint64_t>(length), 1) != 0 ||
                copy->setDataParm(GSV_IM_DataParm_CDMIDSrcTgt, "HVSAgent", 0, 1) != 0) {
                delete copy;
                TRC1(TRC1_ERROR, "No storage available to create new permission for target <%.*s>", length, target);
            } else {
                copy->clearModeFlags();
                copy->prev_ = lastPermission_;
                // The last entry cannot be null here, since the loop only runs when the list has
                // an entry.
                lastPermission_->next_ = copy;
                lastPermission_ = copy;
                ++permissionCount_;
                ++added;
            }
        }
        if (p == end) break;
    }
    UnlockList();
    return added;
}

// ---- data-store signature ----

std::string GSV_IdentityData::signedBytes() {
    LockEntry();
    std::string bytes;
    if (entityType_ == GSV_IM_Entity_PERMISSION) {
        // Permissions are signed by their current values in this fixed order, wherever each text
        // is stored and in whatever order it was set. Reordering the table would make existing
        // signatures fail.
        static const GSV_IM_Data_Parm_t order[] = {
            GSV_IM_DataParm_OperType,   GSV_IM_DataParm_Operation,  GSV_IM_DataParm_ObjType,
            GSV_IM_DataParm_Object,     GSV_IM_DataParm_SysIDSrcTgt, GSV_IM_DataParm_NameSrcTgt,
            GSV_IM_DataParm_TypeSrcTgt, GSV_IM_DataParm_HostSrcTgt, GSV_IM_DataParm_AddrSrcTgt,
            GSV_IM_DataParm_PortSrcTgt, GSV_IM_DataParm_CDMIDSrcTgt,
        };
        for (GSV_IM_Data_Parm_t id : order) {
            const char *t = nullptr;
            uint64_t n = getDataParm(id, &t);
            // Includes the terminator as a separator, so that "ab" followed by "c" gives other
            // bytes than "a" followed by "bc".
            if (n) bytes.append(t, n + 1);
        }
    } else {
        // Other identities are signed over the used part of the pool as it lies, with terminators
        // and any values replaced since.
        bytes.assign(pool_, poolUsed_);
    }
    UnlockEntry();
    return bytes;
}

int GSV_IdentityData::createDataStoreSignature() {
    TRC1_FUNCTION();
    std::string bytes = signedBytes();
    std::string buffer(4096, '\0');
    // Goes in as the size of the buffer; the value left by the call is then taken as the length of
    // the signature.
    int length = 4096;
    int rc;
    const int n = static_cast<int>(bytes.size());
    if (GSV_SignMode == 1) {
        rc = CRY_EncryptCreateAuthentication(bytes.data(), n, buffer.data(), &length, nullptr);
    } else if (GSV_SignMode == 2) {
        // Each handle obtained is given back by one release call, after its last use and before
        // the result is looked at, so a failure does not keep it.
        CRY_KEY_HANDLE key = GSV_GetPrivateKeyHandle();
        rc = CRY_CreateSignatureDigest(bytes.data(), n, mdAlgorithm_, buffer.data(), &length, key);
        GSV_ReleasePrivateKeyHandle();
    } else {
        rc = CRY_CreateMessageAuthCode(bytes.data(), n, buffer.data(), &length);
    }
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Create data store signature failed - status %d", rc);
        return rc;
    }
    if (setDataParm(GSV_IM_DataParm_AuthSigned, buffer.data(), static_cast<uint64_t>(length), 1) != 0)
        return GSV_IM_NO_STORAGE;
    // The old mode flags go first, so that exactly one signing mode is marked;
    // verifyDataStoreSignature chooses its check by that flag.
    clearModeFlags();
    setState(GSV_SignMode == 1 ? GSV_IM_STATE_SIGNED_GCM
                               : GSV_SignMode == 2 ? GSV_IM_STATE_SIGNED_KEY : GSV_IM_STATE_SIGNED_MAC);
    return GSV_IM_SUCCESS;
}

int GSV_IdentityData::verifyDataStoreSignature() {
    TRC1_FUNCTION();
    std::string bytes = signedBytes();
    LockEntry();
    // Signature and state are copied together under the lock, so the check works on a matching
    // pair even if another thread replaces or drops the signature meanwhile.
    std::string signature(signature_ ? signature_ : "", signatureLength_);
    uint32_t state = state_;
    UnlockEntry();
    const int n = static_cast<int>(bytes.size());
    const int sl = static_cast<int>(signature.size());
    int rc;
    // The flag set at signing decides, so a signature made in one mode can still be checked after
    // GSV_SignMode has changed. With neither flag set, it is checked as a message authentication
    // code.
    if (state & GSV_IM_STATE_SIGNED_KEY) {
        CRY_KEY_HANDLE key = GSV_GetPrivateKeyHandle();
        rc = CRY_VerifySignatureDigest(bytes.data(), n, mdAlgorithm_, signature.data(), sl, key);
        GSV_ReleasePrivateKeyHandle();
    } else if (state & GSV_IM_STATE_SIGNED_GCM) {
        rc = CRY_EncryptVerifyAuthentication(bytes.data(), n, signature.data(), sl);
    } else {
        rc = CRY_VerifyMessageAuthCode(bytes.data(), n, signature.data(), sl);
    }
    if (rc == 1) {
        TRC1(TRC1_DETAIL, "Data Store authentication signature verified");
        return GSV_IM_SUCCESS;
    }
    TRC1(TRC1_ERROR, "Data Store authentication signature verification failed - result %d", rc);
    return rc;
}
