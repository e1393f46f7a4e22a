#!/usr/bin/env bash
# Regenerates the seeds of the packet check's fuzz target (run by hand; the outputs are
# committed): sidecars exiftool writes (marks, keywords, a develop setting, a region list), and
# hand-made packets of the forms the check decides on (a camera's empty rdf:RDF, the x:xapmeta
# and bare rdf:RDF roots, a document type declaration, the rdf prefix bound elsewhere).
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/xmp_packet
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
exiftool -q -o marks.xmp -XMP-xmp:Rating=4 -XMP-xmp:Label=Green -XMP-digiKam:PickLabel=3
exiftool -q -o keywords.xmp "-XMP-dc:Subject=Bells" "-XMP-lr:HierarchicalSubject=Places|Bells" \
  "-XMP-dc:Title=Evening" -XMP-crs:Exposure2012=+1.33 -XMP-crs:HasSettings=True
exiftool -q -o regions.xmp -XMP-mwg-rs:RegionAppliedToDimensionsW=4000 \
  -XMP-mwg-rs:RegionAppliedToDimensionsH=3000 -XMP-mwg-rs:RegionName=Face \
  -XMP-mwg-rs:RegionType=Face -XMP-mwg-rs:RegionAreaX=0.5 -XMP-mwg-rs:RegionAreaY=0.5 \
  -XMP-mwg-rs:RegionAreaW=0.1 -XMP-mwg-rs:RegionAreaH=0.1 -XMP-mwg-rs:RegionAreaUnit=normalized
cp marks.xmp keywords.xmp regions.xmp "$out/"
rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'
begin=$'<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>'
printf '%s<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="%s"></rdf:RDF></x:xmpmeta>%*s<?xpacket end="w"?>' \
  "$begin" "$rdf" 200 '' > "$out/camera_empty.xmp"
printf '<x:xapmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="%s"><rdf:Description rdf:about="" xmlns:xap="http://ns.adobe.com/xap/1.0/" xap:Rating="2"/></rdf:RDF></x:xapmeta>' \
  "$rdf" > "$out/xapmeta.xmp"
printf '<rdf:RDF xmlns:rdf="%s"/>' "$rdf" > "$out/bare_rdf.xmp"
printf '<x:xmpmeta xmlns:x="adobe:ns:meta/"/>' > "$out/empty_xmpmeta.xmp"
printf '%s\n<!DOCTYPE x:xmpmeta>\n<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="%s"/></x:xmpmeta>\n<?xpacket end="w"?>' \
  "$begin" "$rdf" > "$out/doctype.xmp"
printf '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://example.com/rdf#"><rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3"/></rdf:RDF></x:xmpmeta>' \
  > "$out/rdf_elsewhere.xmp"
printf '<x:xmpmeta xmlns:x="adobe:ns:meta/"><!-- </x:xmpmeta> --><rdf:RDF xmlns:rdf="%s"><rdf:Description rdf:about=""/></rdf:RDF></x:xmpmeta>' \
  "$rdf" > "$out/comment_close.xmp"
