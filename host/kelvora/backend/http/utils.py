"""Host helpers of the HTTP backends."""
import hashlib


def hash_orderid(stock_id, seqno):
    """The identifier of an order: equal for equal stock code and sequence number."""
    text = f"{stock_id}\x1f{seqno}".encode("utf-8", "surrogatepass")
    return hashlib.blake2b(text, digest_size=8).hexdigest()
