/*
 * Maps two 32-byte public keys to a four-word phrase that comes out the same whichever key is
 * passed first. verification_phrase orders the keys bytewise and hashes their 64-byte
 * concatenation with SHA-256. It then uses the first four digest bytes as indices into two
 * 256-word tables, alternating even, odd, even, odd. Each table has 256 entries, so every byte
 * value selects a word and no bounds check is needed. The phrase depends only on which two keys
 * are given, not on their argument order.
 */
#include "crypto/phrase.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/sha256.h"

namespace yarvo::crypto::phrase {
namespace {

// The PGP word list in byte order: two-syllable words for even positions, three-syllable words
// for odd positions.
constexpr std::array<std::string_view, 256> kEvenWords = {
    "aardvark",  "absurd",    "accrue",    "acme",      "adrift",    "adult",     "afflict",
    "ahead",     "aimless",   "algol",     "allow",     "alone",     "ammo",      "ancient",
    "apple",     "artist",    "assume",    "athens",    "atlas",     "aztec",     "baboon",
    "backfield", "backward",  "banjo",     "beaming",   "bedlamp",   "beehive",   "beeswax",
    "befriend",  "belfast",   "berserk",   "billiard",  "bison",     "blackjack", "blockade",
    "blowtorch", "bluebird",  "bombast",   "bookshelf", "brackish",  "breadline", "breakup",
    "brickyard", "briefcase", "burbank",   "button",    "buzzard",   "cement",    "chairlift",
    "chatter",   "checkup",   "chisel",    "choking",   "chopper",   "christmas", "clamshell",
    "classic",   "classroom", "cleanup",   "clockwork", "cobra",     "commence",  "concert",
    "cowbell",   "crackdown", "cranky",    "crowfoot",  "crucial",   "crumpled",  "crusade",
    "cubic",     "dashboard", "deadbolt",  "deckhand",  "dogsled",   "dragnet",   "drainage",
    "dreadful",  "drifter",   "dropper",   "drumbeat",  "drunken",   "dupont",    "dwelling",
    "eating",    "edict",     "egghead",   "eightball", "endorse",   "endow",     "enlist",
    "erase",     "escape",    "exceed",    "eyeglass",  "eyetooth",  "facial",    "fallout",
    "flagpole",  "flatfoot",  "flytrap",   "fracture",  "framework", "freedom",   "frighten",
    "gazelle",   "geiger",    "glitter",   "glucose",   "goggles",   "goldfish",  "gremlin",
    "guidance",  "hamlet",    "highchair", "hockey",    "indoors",   "indulge",   "inverse",
    "involve",   "island",    "jawbone",   "keyboard",  "kickoff",   "kiwi",      "klaxon",
    "locale",    "lockup",    "merit",     "minnow",    "miser",     "mohawk",    "mural",
    "music",     "necklace",  "neptune",   "newborn",   "nightbird", "oakland",   "obtuse",
    "offload",   "optic",     "orca",      "payday",    "peachy",    "pheasant",  "physique",
    "playhouse", "pluto",     "preclude",  "prefer",    "preshrunk", "printer",   "prowler",
    "pupil",     "puppy",     "python",    "quadrant",  "quiver",    "quota",     "ragtime",
    "ratchet",   "rebirth",   "reform",    "regain",    "reindeer",  "rematch",   "repay",
    "retouch",   "revenge",   "reward",    "rhythm",    "ribcage",   "ringbolt",  "robust",
    "rocker",    "ruffled",   "sailboat",  "sawdust",   "scallion",  "scenic",    "scorecard",
    "scotland",  "seabird",   "select",    "sentence",  "shadow",    "shamrock",  "showgirl",
    "skullcap",  "skydive",   "slingshot", "slowdown",  "snapline",  "snapshot",  "snowcap",
    "snowslide", "solo",      "southward", "soybean",   "spaniel",   "spearhead", "spellbind",
    "spheroid",  "spigot",    "spindle",   "spyglass",  "stagehand", "stagnate",  "stairway",
    "standard",  "stapler",   "steamship", "sterling",  "stockman",  "stopwatch", "stormy",
    "sugar",     "surmount",  "suspense",  "sweatband", "swelter",   "tactics",   "talon",
    "tapeworm",  "tempest",   "tiger",     "tissue",    "tonic",     "topmost",   "tracker",
    "transit",   "trauma",    "treadmill", "trojan",    "trouble",   "tumor",     "tunnel",
    "tycoon",    "uncut",     "unearth",   "unwind",    "uproot",    "upset",     "upshot",
    "vapor",     "village",   "virus",     "vulcan",    "waffle",    "wallet",    "watchword",
    "wayside",   "willow",    "woodlark",  "zulu",
};

// Serves digest bytes 1 and 3; kEvenWords serves bytes 0 and 2. Reordering or editing either table
// changes every phrase that picks a moved word, so two builds with different tables would show
// users different phrases for the same keys.
constexpr std::array<std::string_view, 256> kOddWords = {
    "adroitness",  "adviser",     "aftermath",   "aggregate",   "alkali",     "almighty",
    "amulet",      "amusement",   "antenna",     "applicant",   "apollo",     "armistice",
    "article",     "asteroid",    "atlantic",    "atmosphere",  "autopsy",    "babylon",
    "backwater",   "barbecue",    "belowground", "bifocals",    "bodyguard",  "bookseller",
    "borderline",  "bottomless",  "bradbury",    "bravado",     "brazilian",  "breakaway",
    "burlington",  "businessman", "butterfat",   "camelot",     "candidate",  "cannonball",
    "capricorn",   "caravan",     "caretaker",   "celebrate",   "cellulose",  "certify",
    "chambermaid", "cherokee",    "chicago",     "clergyman",   "coherence",  "combustion",
    "commando",    "company",     "component",   "concurrent",  "confidence", "conformist",
    "congregate",  "consensus",   "consulting",  "corporate",   "corrosion",  "councilman",
    "crossover",   "crucifix",    "cumbersome",  "customer",    "dakota",     "decadence",
    "december",    "decimal",     "designing",   "detector",    "detergent",  "determine",
    "dictator",    "dinosaur",    "direction",   "disable",     "disbelief",  "disruptive",
    "distortion",  "document",    "embezzle",    "enchanting",  "enrollment", "enterprise",
    "equation",    "equipment",   "escapade",    "eskimo",      "everyday",   "examine",
    "existence",   "exodus",      "fascinate",   "filament",    "finicky",    "forever",
    "fortitude",   "frequency",   "gadgetry",    "galveston",   "getaway",    "glossary",
    "gossamer",    "graduate",    "gravity",     "guitarist",   "hamburger",  "hamilton",
    "handiwork",   "hazardous",   "headwaters",  "hemisphere",  "hesitate",   "hideaway",
    "holiness",    "hurricane",   "hydraulic",   "impartial",   "impetus",    "inception",
    "indigo",      "inertia",     "infancy",     "inferno",     "informant",  "insincere",
    "insurgent",   "integrate",   "intention",   "inventive",   "istanbul",   "jamaica",
    "jupiter",     "leprosy",     "letterhead",  "liberty",     "maritime",   "matchmaker",
    "maverick",    "medusa",      "megaton",     "microscope",  "microwave",  "midsummer",
    "millionaire", "miracle",     "misnomer",    "molasses",    "molecule",   "montana",
    "monument",    "mosquito",    "narrative",   "nebula",      "newsletter", "norwegian",
    "october",     "ohio",        "onlooker",    "opulent",     "orlando",    "outfielder",
    "pacific",     "pandemic",    "pandora",     "paperweight", "paragon",    "paragraph",
    "paramount",   "passenger",   "pedigree",    "pegasus",     "penetrate",  "perceptive",
    "performance", "pharmacy",    "phonetic",    "photograph",  "pioneer",    "pocketful",
    "politeness",  "positive",    "potato",      "processor",   "provincial", "proximate",
    "puberty",     "publisher",   "pyramid",     "quantity",    "racketeer",  "rebellion",
    "recipe",      "recover",     "repellent",   "replica",     "reproduce",  "resistor",
    "responsive",  "retraction",  "retrieval",   "retrospect",  "revenue",    "revival",
    "revolver",    "sandalwood",  "sardonic",    "saturday",    "savagery",   "scavenger",
    "sensation",   "sociable",    "souvenir",    "specialist",  "speculate",  "stethoscope",
    "stupendous",  "supportive",  "surrender",   "suspicious",  "sympathy",   "tambourine",
    "telephone",   "therapist",   "tobacco",     "tolerance",   "tomorrow",   "torpedo",
    "tradition",   "travesty",    "trombonist",  "truncated",   "typewriter", "ultimate",
    "undaunted",   "underfoot",   "unicorn",     "unify",       "universe",   "unravel",
    "upcoming",    "vacancy",     "vagabond",    "vertigo",     "virginia",   "visitor",
    "vocalist",    "voyager",     "warranty",    "waterloo",    "whimsical",  "wichita",
    "wilmington",  "wyoming",     "yesteryear",  "yucatan",
};

}  // namespace

// Both sides of a pairing call this with the same two keys in opposite orders and must get the
// same string.
std::string verification_phrase(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b) {
  // memcmp compares unsigned bytes and stops at the first difference, so keys 00 10 .. and 01 00
  // .. are ordered by byte 0 alone. Equal keys take the a_first branch, which gives the same 64
  // bytes either way.
  const bool a_first = std::memcmp(a.data(), b.data(), 32) <= 0;
  std::array<uint8_t, 64> both{};
  // The smaller key fills bytes 0-31 and the larger fills bytes 32-63, so swapping the arguments
  // yields the same buffer and the same digest.
  std::copy(a.begin(), a.end(), both.begin() + (a_first ? 0 : 32));
  std::copy(b.begin(), b.end(), both.begin() + (a_first ? 32 : 0));
  // Only digest bytes 0 to 3, which is 32 bits, reach the output; the rest of the digest is
  // unused.
  const auto digest = base::sha256(both);
  std::string out;
  // The longest even word has 9 letters and the longest odd word has 11. A phrase is at most 9 +
  // 11 + 9 + 11 + 3 dashes = 43 characters, so it fits without reallocation.
  out.reserve(48);
  // Each digest byte is an index from 0 to 255. Digest bytes 00 00 00 00 would give
  // aardvark-adroitness-aardvark-adroitness, and ff ff ff ff would give zulu-yucatan-zulu-yucatan.
  out += kEvenWords[digest[0]];
  out += '-';
  // Odd positions draw from the other table, so the same byte value gives a different word in
  // position 1 than in position 0.
  out += kOddWords[digest[1]];
  out += '-';
  out += kEvenWords[digest[2]];
  out += '-';
  out += kOddWords[digest[3]];
  return out;
}

}  // namespace yarvo::crypto::phrase
