interface Props {
  text: string;
  // The longest texts it may show instead (one or two): it always takes the room of the widest.
  room: [string] | [string, string];
  class?: string;
}

// A text that keeps its size while it changes, so that what is laid out after it does not move.
// The texts it reserves room for are drawn invisibly in the same place (not part of its text).
export function SteadyText({ text, room, class: cls }: Props) {
  return (
    <span class={cls ? `steady ${cls}` : "steady"} data-room1={room[0]} data-room2={room[1] ?? ""}>
      <span>{text}</span>
    </span>
  );
}
