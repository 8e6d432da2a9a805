
// One channel of one texel of `source`, at the integer texel position the
// caller computed, written into every component of `result`. Fetched from
// mip level 0 without filtering; a position beyond the texture reads its
// nearest edge texel.
void main(){
    ivec2 size=textureSize(source,0);
    ivec2 p=clamp(ivec2(column,row),ivec2(0),size-ivec2(1));
    result=vec4(texelFetch(source,p,0)[channel]);
}
