// Records of nested required records, for the check that a bound request holds every required
// record it names.
include "../../idl/common.thrift"

struct NestLeaf {
  1: string name
  2: optional WriteMeta meta
}

struct NestMiddle {
  1: NestLeaf leaf
  2: optional NestLeaf spare
  3: optional list<NestLeaf> more
}

struct NestOuter {
  1: string id (path)
  2: NestMiddle middle
  3: optional NestMiddle maybe
  4: WriteMeta write_meta
  5: optional double weight
}
